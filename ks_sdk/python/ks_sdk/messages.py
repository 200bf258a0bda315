"""What a frame means: message classes, envelope keys, node addresses, the
frame builders and the handshake check."""

import enum

from _ks_sdk import messages as _native


class MessageClass(str, enum.Enum):
    STATE = "state"
    PROGRESS = "progress"
    LOG = "log"
    RPC = "rpc"
    RELAY = "relay"
    CONTROL = "control"

    def __str__(self) -> str:
        return self.value


STATE = MessageClass.STATE
PROGRESS = MessageClass.PROGRESS
LOG = MessageClass.LOG
RPC = MessageClass.RPC
RELAY = MessageClass.RELAY
CONTROL = MessageClass.CONTROL
MESSAGE_CLASSES = frozenset(MessageClass)
DURABLE_CLASSES = frozenset({STATE, LOG, RPC})

CLASS_KEY = "class"
FROM_KEY = "from"
TO_KEY = "to"
CORE = "core"
CONTROL_ACTIONS = _native.CONTROL_ACTIONS

UnknownMessageClass = _native.UnknownMessageClass
HandshakeError = _native.HandshakeError
Handshake = _native.Handshake
for _type in (UnknownMessageClass, HandshakeError, Handshake):
    _type.__module__ = __name__


def envelope(message_class, *, to=CORE, **fields):
    return _native._envelope(str(message_class), to, fields)


def control(action, *, to, **fields):
    return _native._control(action, to, fields)


def class_of(message) -> MessageClass:
    return MessageClass(_native._class_of(message))


state = _native.state
progress = _native.progress
log = _native.log
relay = _native.relay
rpc = _native.rpc
handshake = _native.handshake
is_durable = _native.is_durable
expects_reply = _native.expects_reply
stamp_sender = _native.stamp_sender
parse_handshake = _native.parse_handshake
plugin_address = _native.plugin_address
run_address = _native.run_address
probe_address = _native.probe_address
handler_address = _native.handler_address
role_of = _native.role_of

__all__ = [
    "MessageClass", "STATE", "PROGRESS", "LOG", "RPC", "RELAY", "CONTROL", "MESSAGE_CLASSES",
    "DURABLE_CLASSES", "CLASS_KEY", "FROM_KEY", "TO_KEY", "CORE", "CONTROL_ACTIONS",
    "UnknownMessageClass", "HandshakeError", "Handshake", "envelope", "state", "progress", "log",
    "relay", "rpc", "control", "handshake", "class_of", "is_durable", "expects_reply",
    "stamp_sender", "parse_handshake", "plugin_address", "run_address", "probe_address",
    "handler_address", "role_of",
]
