"""A management API client that is not ours: Debian's gRPC for Python (python3-grpcio), with
stubs that python3-grpc-tools generates from the repository's .proto files when a test starts."""

import contextlib
import glob
import importlib
import os
import sys
import unittest


REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DIST_PACKAGES = "/usr/lib/python3/dist-packages"


def _import_grpc():
    """grpc and grpc_tools: the running interpreter's own, or Debian's when this interpreter is
    not the system one. Skips the test without them."""
    for attempt in range(2):
        try:
            import grpc  # pylint: disable=import-outside-toplevel
            from grpc_tools import protoc  # pylint: disable=import-outside-toplevel
            return grpc, protoc
        except ImportError:
            if attempt == 0 and os.path.isdir(DIST_PACKAGES) and DIST_PACKAGES not in sys.path:
                sys.path.append(DIST_PACKAGES)
                continue
            raise unittest.SkipTest(
                "python3-grpcio or python3-grpc-tools is not installed; "
                "run scripts/install-deps.sh --test")
    raise AssertionError("unreachable")


class Stubs:
    """The generated messages and stubs of the three services, made into `directory`."""

    def __init__(self, directory):
        self.grpc, protoc = _import_grpc()
        protos = sorted(os.path.relpath(p, REPO)
                        for p in glob.glob(os.path.join(REPO, "core", "**", "*.proto"),
                                           recursive=True))
        include = os.path.join(os.path.dirname(protoc.__file__), "_proto")
        os.makedirs(directory, exist_ok=True)
        with contextlib.chdir(REPO):
            status = protoc.main(["protoc", f"-I{REPO}", f"-I{include}",
                                  f"--python_out={directory}", f"--grpc_python_out={directory}",
                                  *protos])
        if status != 0:
            raise AssertionError(f"grpc_tools.protoc failed with status {status}")
        sys.path.insert(0, directory)
        load = importlib.import_module
        self.handler = load("core.app.proxyman.command.command_pb2")
        self.handler_grpc = load("core.app.proxyman.command.command_pb2_grpc")
        self.logger = load("core.app.log.command.command_pb2")
        self.logger_grpc = load("core.app.log.command.command_pb2_grpc")
        self.stats = load("core.app.stats.command.command_pb2")
        self.stats_grpc = load("core.app.stats.command.command_pb2_grpc")
        self.core = load("core.config_pb2")
        self.typed_message = load("core.common.serial.typed_message_pb2")
        self.user = load("core.common.protocol.user_pb2")
        self.modules = load

    def typed(self, message):
        """A TypedMessage carrying the message."""
        return self.typed_message.TypedMessage(type=message.DESCRIPTOR.full_name,
                                               value=message.SerializeToString())


class Client:
    """One channel to a server's API port with a stub per service."""

    def __init__(self, stubs, port):
        self.stubs = stubs
        self.channel = stubs.grpc.insecure_channel(f"127.0.0.1:{port}")
        stubs.grpc.channel_ready_future(self.channel).result(timeout=20)
        self.handler = stubs.handler_grpc.HandlerServiceStub(self.channel)
        self.logger = stubs.logger_grpc.LoggerServiceStub(self.channel)
        self.stats = stubs.stats_grpc.StatsServiceStub(self.channel)

    def close(self):
        self.channel.close()

    def failure(self, call, request):
        """The (status code name, details) a call fails with; AssertionError when it succeeds."""
        try:
            call(request, timeout=20)
        except self.stubs.grpc.RpcError as e:  # pylint: disable=no-member
            return e.code().name, e.details()
        raise AssertionError(f"the call succeeded: {request}")

