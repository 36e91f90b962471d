"""Protobuf configurations for the end-to-end tests, written in the protobuf text format and
encoded with protoc from the repository's own .proto files."""

import codecs
import os
import subprocess

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Every message the tests write, with its imports found under the repository root.
PROTOS = [
    "core/config.proto",
    "core/app/dispatcher/config.proto",
    "core/app/dns/config.proto",
    "core/app/log/config.proto",
    "core/app/proxyman/config.proto",
    "core/app/router/config.proto",
    "core/proxy/blackhole/config.proto",
    "core/proxy/dokodemo/config.proto",
    "core/proxy/freedom/config.proto",
    "core/proxy/http/config.proto",
    "core/proxy/socks/config.proto",
]


def encode(message_type, text):
    """The binary form of a message given in text format."""
    r = subprocess.run(["protoc", f"--encode={message_type}", f"-I{REPO}", *PROTOS],
                       input=text.encode(), capture_output=True, cwd=REPO, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"protoc cannot encode {message_type}: {r.stderr.decode()}\n{text}")
    return r.stdout


def decode(message_type, data):
    """The text format of a message given in binary form."""
    r = subprocess.run(["protoc", f"--decode={message_type}", f"-I{REPO}", *PROTOS],
                       input=data, capture_output=True, cwd=REPO, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"protoc cannot decode {message_type}: {r.stderr.decode()}")
    return r.stdout.decode()


def unquote(literal):
    """The bytes of a text-format string literal (without its quotes)."""
    return codecs.escape_decode(literal.encode())[0]


def quote(data):
    """Bytes as a text-format string literal."""
    return '"' + "".join(f"\\{b:03o}" for b in data) + '"'


def typed(message_type, text=""):
    """The fields of a TypedMessage carrying the message."""
    return f'type: "{message_type}" value: {quote(encode(message_type, text))}'


def ip(address):
    """An IPOrDomain holding an IPv4 address."""
    return "ip: " + quote(bytes(int(x) for x in address.split(".")))


def receiver(port, listen="127.0.0.1", extra=""):
    """ReceiverConfig fields; `extra` adds more in text form (stream settings, original
    destination)."""
    return typed("norrix.core.app.proxyman.ReceiverConfig",
                 f"port_range {{ From: {port} To: {port} }} listen {{ {ip(listen)} }} {extra}")


def inbound(tag, port, proxy_type, proxy_text="", listen="127.0.0.1", receiver_extra=""):
    return (f'inbound {{ tag: "{tag}" receiver_settings {{ '
            f"{receiver(port, listen, receiver_extra)} }} "
            f"proxy_settings {{ {typed(proxy_type, proxy_text)} }} }}\n")


def outbound(tag, proxy_type, proxy_text="", sender_text=""):
    """An outbound handler; `sender_text` holds SenderConfig fields in text form."""
    return (f'outbound {{ tag: "{tag}" sender_settings {{ '
            f'{typed("norrix.core.app.proxyman.SenderConfig", sender_text)} }} '
            f"proxy_settings {{ {typed(proxy_type, proxy_text)} }} }}\n")


def server_endpoint(address, port, users=()):
    """A ServerEndpoint (as text) of an IPv4 server; `users` are (user name, password) pairs of
    SOCKS accounts."""
    text = f"address {{ {ip(address)} }} port: {port} "
    for name, password in users:
        account = typed("norrix.core.proxy.socks.Account",
                        f'username: "{name}" password: "{password}"')
        text += f"user {{ account {{ {account} }} }} "
    return text


def server_config(handlers, apps=(), log_level=None, access_log=False):
    """A whole norrix.core.Config: the dispatcher and the two handler managers; the log app when
    asked for (error log to the console at `log_level`: "Info", "Debug"...; the access log too
    with `access_log`); the further apps given as (type, text) pairs; then the handlers (text made
    with inbound() and outbound(); the first outbound is the default)."""
    managers = [(t, "") for t in ("norrix.core.app.dispatcher.Config",
                                  "norrix.core.app.proxyman.InboundConfig",
                                  "norrix.core.app.proxyman.OutboundConfig")]
    if log_level or access_log:
        log = f"error_log_type: Console error_log_level: {log_level or 'Warning'} "
        if access_log:
            log += "access_log_type: Console"
        managers.append(("norrix.core.app.log.Config", log))
    text = "".join(f"app {{ {typed(t, body)} }}\n" for t, body in managers + list(apps))
    return encode("norrix.core.Config", text + handlers)
