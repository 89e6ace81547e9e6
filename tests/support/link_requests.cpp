// The fake link actor's answers to link requests.
#include "cvn/test/link_engine.hpp"

namespace cvn::test {

void FakeLinkActor::answer_link_request(transport::TransportMessage::SendLinkRequest& request) {
  link_requests.push_back(*request.packet.raw);
  std::optional<std::expected<void, transport::LinkRequestDispatchError>> answer{
      std::expected<void, transport::LinkRequestDispatchError>{}};
  if (!link_request_answers.empty()) {
    answer = std::move(link_request_answers.front());
    link_request_answers.pop_front();
  }
  if (answer) (void)std::move(request.reply).send(std::move(*answer));
  // Unanswered, the reply sender goes with the recorded message's end: the requester sees it closed
  // once the message is dropped, so take it out now.
  auto gone = std::move(request.reply);
}

}  // namespace cvn::test
