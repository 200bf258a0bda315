#pragma once
// Worker pipe protocol: constants shared by both ends of the pipe.

namespace ks_sdk {

// Both ends refuse a handshake that names another version.
inline constexpr int PROTOCOL_VERSION = 1;

}  // namespace ks_sdk
