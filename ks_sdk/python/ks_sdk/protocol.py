"""The frame codec of the worker pipes: a 4-byte little-endian length, then
that many bytes of UTF-8 JSON holding one object."""

import struct

from _ks_sdk import protocol as _native

HEADER = struct.Struct("<I")
MAX_MESSAGE_SIZE = _native.MAX_MESSAGE_SIZE
PROTOCOL_VERSION = _native.PROTOCOL_VERSION
KS_IPC_READ_FD_ENV = _native.KS_IPC_READ_FD_ENV
KS_IPC_WRITE_FD_ENV = _native.KS_IPC_WRITE_FD_ENV
KS_IPC_READ_HANDLE_ENV = _native.KS_IPC_READ_HANDLE_ENV
KS_IPC_WRITE_HANDLE_ENV = _native.KS_IPC_WRITE_HANDLE_ENV

ProtocolError = _native.ProtocolError
EndOfStream = _native.EndOfStream
ProtocolError.__module__ = __name__
EndOfStream.__module__ = __name__

Message = dict

read_exact = _native.read_exact
read_message = _native.read_message
iter_messages = _native.iter_messages
send_message = _native.send_message
read_ipc_fds_from_env = _native.read_ipc_fds_from_env
encode_payload = _native.encode_payload
decode_payload = _native.decode_payload

__all__ = [
    "HEADER", "MAX_MESSAGE_SIZE", "PROTOCOL_VERSION", "KS_IPC_READ_FD_ENV", "KS_IPC_WRITE_FD_ENV",
    "KS_IPC_READ_HANDLE_ENV", "KS_IPC_WRITE_HANDLE_ENV", "ProtocolError", "EndOfStream", "Message",
    "read_exact", "read_message", "iter_messages", "send_message", "read_ipc_fds_from_env",
    "encode_payload", "decode_payload",
]
