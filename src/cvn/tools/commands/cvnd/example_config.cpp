// The example configuration text.
#include "cvn/tools/commands/cvnd/example_config.hpp"

namespace cvn::tools::cvnd {

// The I2P peer and the callsign are placeholders, not real stations.
const std::string_view kExampleConfig = R"(# This is an example Corvane config file.

[corvane]
enable_transport = no
share_instance = yes
instance_name = default

# Interval in minutes at which remote blackhole sources
# are updated. Defaults to one hour.
# blackhole_update_interval = 60

# When not running as a transport node, force the same,
# static transport identity at every instance start.
# Defaults to a new identity per start if transport is
# disabled.
# static_transport_identity = no

[logging]
loglevel = 4

# You can disable timestamp inclusion in logs.
# logtimestamps = no

[interfaces]

# IFAC sizes are in bits when explicitly configured. For an 8-byte tag, use
# ifac_size = 64 and ifac_size_unit = bits in the interface section.
# Omit both to keep the interface's default. Unmarked sizes from earlier cvnd versions need
# an explicit offline migration: cvnd config ifac-units --source-units bytes
# --interface NAME (preview), then repeat with --write after checking it.

[[Default Interface]]
type = AutoInterface
enabled = yes

[[UDP Interface]]
type = UDPInterface
enabled = no
listen_ip = 0.0.0.0
listen_port = 4242
forward_ip = 255.255.255.255
forward_port = 4242

[[TCP Server Interface]]
type = TCPServerInterface
enabled = no
listen_ip = 0.0.0.0
listen_port = 4242

[[TCP Client Interface]]
type = TCPClientInterface
enabled = no
target_host = 127.0.0.1
target_port = 4242

[[I2P]]
type = I2PInterface
enabled = no
connectable = yes
peers = exampleonlyexampleonlyexampleonlyexampleonlyexample2.b32.i2p

[[Ferrox LoRa Interface]]
type = FerroxInterface
enabled = no
port = /dev/ttyUSB0
frequency = 867200000
bandwidth = 125000
txpower = 7
spreadingfactor = 8
codingrate = 5
flow_control = false

[[Packet Radio KISS Interface]]
type = KISSInterface
enabled = no
port = /dev/ttyUSB1
speed = 115200
databits = 8
parity = none
stopbits = 1
preamble = 150
txtail = 10
persistence = 200
slottime = 20
flow_control = false

[[Packet Radio AX.25 KISS Interface]]
type = AX25KISSInterface
callsign = N0CALL
ssid = 0
enabled = no
port = /dev/ttyUSB2
speed = 115200
databits = 8
parity = none
stopbits = 1
flow_control = false
preamble = 150
txtail = 10
persistence = 200
slottime = 20
)";

}  // namespace cvn::tools::cvnd
