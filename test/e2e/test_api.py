"""The management API end to end: a running norrix whose dokodemo inbound on a loopback port is
routed to the API tag, called by a gRPC client that is not ours (Debian's python3-grpcio, stubs
generated from our .proto files at test time) and by `norrixctl api`. Traffic comes from curl
through SOCKS inbounds and through a second norrix speaking Quorm."""

import os
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

import apiclient
import pbconfig
from harness import (NORRIX, NORRIXCTL, HttpFileServer, Process, free_port, require_tool, run,
                     wait_port)
from test_quorm import user as quorm_user

pbconfig.PROTOS = sorted(set(pbconfig.PROTOS + [
    "core/app/commander/config.proto",
    "core/app/log/command/command.proto",
    "core/app/policy/config.proto",
    "core/app/proxyman/command/command.proto",
    "core/app/stats/command/command.proto",
    "core/app/stats/config.proto",
    "core/proxy/quorm/account.proto",
    "core/proxy/quorm/inbound/config.proto",
    "core/proxy/quorm/outbound/config.proto",
]))

SOCKS = "norrix.core.proxy.socks.ServerConfig"
DOKODEMO = "norrix.core.proxy.dokodemo.Config"
FREEDOM = "norrix.core.proxy.freedom.Config"
BLACKHOLE = "norrix.core.proxy.blackhole.Config"
QUORM_IN = "norrix.core.proxy.quorm.inbound.Config"
QUORM_OUT = "norrix.core.proxy.quorm.outbound.Config"
NO_DECISION = "not enough information for making a decision"

FIRST_ID = str(uuid.uuid4())


def server_apps(log_path):
    """The apps of the managed server: a log file at Info, counters for inbounds and users of
    level 0, the rule that sends the "api-in" inbound to the API, and the API's three services."""
    services = "".join(f"service {{ {pbconfig.typed(t)} }} " for t in (
        "norrix.core.app.proxyman.command.Config",
        "norrix.core.app.log.command.Config",
        "norrix.core.app.stats.command.Config"))
    return [
        ("norrix.core.app.log.Config",
         f'error_log_type: File error_log_level: Info error_log_path: "{log_path}"'),
        ("norrix.core.app.stats.Config", ""),
        ("norrix.core.app.policy.Config",
         "level { key: 0 value { stats { user_uplink: true user_downlink: true } } } "
         "system { stats { inbound_uplink: true inbound_downlink: true } }"),
        ("norrix.core.app.router.Config", 'rule { tag: "api" inbound_tag: "api-in" }'),
        ("norrix.core.app.commander.Config", f'tag: "api" {services}'),
    ]


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = require_tool("curl")
        require_tool("protoc")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.server = None
        cls.web = None
        cls.client = None
        try:
            cls.stubs = apiclient.Stubs(os.path.join(cls.dir, "stubs"))
            cls.web = HttpFileServer(cls.dir, size=256 * 1024 + 3)
            cls.start_server()
            cls.client = apiclient.Client(cls.stubs, cls.api_port)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        status, output = None, ""
        if cls.client is not None:
            cls.client.close()
        if cls.server is not None:
            status = cls.server.stop()
            output = cls.server.output()
            cls.server.close()
        if cls.web is not None:
            cls.web.close()
        cls.tmp.cleanup()
        # After all that, the server still ends cleanly on SIGTERM.
        if status not in (None, 0) or "Sanitizer" in output:
            raise AssertionError(f"norrix ended with status {status}:\n{output[-4000:]}")

    @classmethod
    def start_server(cls):
        cls.api_port, cls.socks_port, cls.quorm_port = free_port(), free_port(), free_port()
        cls.log_path = os.path.join(cls.dir, "error.log")
        api_in = f"address {{ {pbconfig.ip('127.0.0.1')} }} port: 1 networks: TCP"
        handlers = (pbconfig.inbound("api-in", cls.api_port, DOKODEMO, api_in) +
                    pbconfig.inbound("socks", cls.socks_port, SOCKS) +
                    pbconfig.inbound("quorm", cls.quorm_port, QUORM_IN,
                                     quorm_user("AES128_GCM", "first@norrix", FIRST_ID)) +
                    pbconfig.outbound("direct", FREEDOM))
        path = os.path.join(cls.dir, "server.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(handlers, apps=server_apps(cls.log_path)))
        cls.server = Process([NORRIX, "-config", path])
        for port in (cls.api_port, cls.socks_port, cls.quorm_port):
            wait_port(port, proc=cls.server.proc)

    def log(self, extra=""):
        return f"{extra}\n--- norrix ---\n{self.server.output()[-4000:]}"

    def fetch(self, socks_port):
        """curl through a SOCKS port: the CompletedProcess (the body as bytes)."""
        return subprocess.run(
            [self.curl, "--silent", "--show-error", "--max-time", "20", "--proxy",
             f"socks5h://127.0.0.1:{socks_port}", self.web.url()],
            capture_output=True, timeout=40)

    def assert_fetches(self, socks_port, extra=""):
        r = self.fetch(socks_port)
        self.assertEqual(r.returncode, 0, self.log(extra + r.stderr.decode()))
        self.assertEqual(len(r.stdout), len(self.web.content))

    # --- calls

    def query(self, pattern, reset=False):
        reply = self.client.stats.QueryStats(
            self.stubs.stats.QueryStatsRequest(pattern=pattern, reset=reset), timeout=20)
        return {s.name: s.value for s in reply.stat}

    def get(self, name, reset=False):
        reply = self.client.stats.GetStats(
            self.stubs.stats.GetStatsRequest(name=name, reset=reset), timeout=20)
        self.assertEqual(reply.stat.name, name)
        return reply.stat.value

    def inbound_config(self, tag, port, proxy_type, proxy_message):
        """An InboundHandlerConfig listening on 127.0.0.1:port."""
        proxyman = self.stubs.modules("core.app.proxyman.config_pb2")
        net = self.stubs.modules("core.common.net.address_pb2")
        ports = self.stubs.modules("core.common.net.port_pb2")
        receiver = proxyman.ReceiverConfig(
            port_range=ports.PortRange(From=port, To=port),
            listen=net.IPOrDomain(ip=socket.inet_aton("127.0.0.1")))
        return self.stubs.core.InboundHandlerConfig(
            tag=tag, receiver_settings=self.stubs.typed(receiver),
            proxy_settings=self.stubs.typed(proxy_message))

    def outbound_config(self, tag, proxy_message):
        proxyman = self.stubs.modules("core.app.proxyman.config_pb2")
        return self.stubs.core.OutboundHandlerConfig(
            tag=tag, sender_settings=self.stubs.typed(proxyman.SenderConfig()),
            proxy_settings=self.stubs.typed(proxy_message))

    def socks_inbound(self, tag, port):
        socks = self.stubs.modules("core.proxy.socks.config_pb2")
        return self.inbound_config(tag, port, SOCKS, socks.ServerConfig())

    def alter_user(self, operation):
        return self.stubs.handler.AlterInboundRequest(tag="quorm",
                                                      operation=self.stubs.typed(operation))

    def add_user(self, email, user_id):
        account = self.stubs.modules("core.proxy.quorm.account_pb2").Account(id=user_id,
                                                                            alter_id=4)
        op = self.stubs.handler.AddUserOperation(
            user=self.stubs.user.User(email=email, account=self.stubs.typed(account)))
        return self.alter_user(op)

    def remove_user(self, email):
        return self.alter_user(self.stubs.handler.RemoveUserOperation(email=email))

    def port_closed(self, port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5):
                return False
        except ConnectionRefusedError:
            return True

    # --- tests

    def test_stats_query_and_reset_after_traffic(self):
        self.assert_fetches(self.socks_port)
        up, down = "inbound>>>socks>>>traffic>>>uplink", "inbound>>>socks>>>traffic>>>downlink"
        got = self.query("inbound>>>socks>>>")
        self.assertEqual(set(got), {up, down})
        self.assertGreater(got[up], 0)
        self.assertGreaterEqual(got[down], len(self.web.content))
        # Every counter for the empty pattern; the API's own inbound counts too.
        self.assertIn("inbound>>>api-in>>>traffic>>>uplink", self.query(""))
        # A reset reports the value it replaced; the next query sees nothing new.
        self.assertEqual(self.query(">>>socks>>>traffic>>>downlink", reset=True), {down: got[down]})
        self.assertEqual(self.query(">>>socks>>>traffic>>>downlink"), {down: 0})
        self.assertEqual(self.get(up, reset=True), got[up])
        self.assertEqual(self.get(up), 0)
        self.assertEqual(self.client.failure(self.client.stats.GetStats,
                                             self.stubs.stats.GetStatsRequest(name="nothing")),
                         ("UNKNOWN", "norrix/core/app/stats/command: nothing not found."))

    def test_add_use_and_remove_a_socks_inbound(self):
        port, other = free_port(), free_port()
        handler = self.client.handler
        handler.AddInbound(self.stubs.handler.AddInboundRequest(
            inbound=self.socks_inbound("added", port)), timeout=20)
        self.assert_fetches(port)
        self.assertGreater(self.get("inbound>>>added>>>traffic>>>downlink"), 0)
        # The same tag again, on another port: the first handler stops listening.
        handler.AddInbound(self.stubs.handler.AddInboundRequest(
            inbound=self.socks_inbound("added", other)), timeout=20)
        self.assertTrue(self.port_closed(port), self.log())
        self.assert_fetches(other)
        handler.RemoveInbound(self.stubs.handler.RemoveInboundRequest(tag="added"), timeout=20)
        self.assertTrue(self.port_closed(other), self.log())
        self.assertEqual(
            self.client.failure(handler.RemoveInbound,
                                self.stubs.handler.RemoveInboundRequest(tag="added")),
            ("UNKNOWN", NO_DECISION))
        # A handler that cannot be built: the creator's error, whole.
        bad = self.stubs.core.InboundHandlerConfig(
            tag="bad", receiver_settings=self.stubs.typed_message.TypedMessage(type="no.Such"))
        self.assertEqual(
            self.client.failure(handler.AddInbound,
                                self.stubs.handler.AddInboundRequest(inbound=bad)),
            ("UNKNOWN", "Serial: Unknown type: no.Such"))
        self.assertEqual(
            self.client.failure(handler.AddInbound, self.stubs.handler.AddInboundRequest()),
            ("UNKNOWN", "norrix/core/app/proxyman/command: inbound not specified"))

    def start_quorm_client(self, user_id):
        """A second norrix whose SOCKS inbound leads to the server's Quorm inbound as `user_id`;
        its SOCKS port."""
        port = free_port()
        quorm = (f"Receiver {{ address {{ {pbconfig.ip('127.0.0.1')} }} port: {self.quorm_port} "
                 f"{quorm_user('AES128_GCM', user_id=user_id)} }}")
        handlers = (pbconfig.inbound("socks-in", port, SOCKS) +
                    pbconfig.outbound("quorm-out", QUORM_OUT, quorm))
        path = os.path.join(self.dir, f"client-{user_id}.pb")
        with open(path, "wb") as f:
            f.write(pbconfig.server_config(handlers))
        client = Process([NORRIX, "-config", path])
        self.addCleanup(client.close)
        wait_port(port, proc=client.proc)
        return port

    def test_quorm_users_come_and_go(self):
        new_id = str(uuid.uuid4())
        port = self.start_quorm_client(new_id)
        self.assertNotEqual(self.fetch(port).returncode, 0, "an unknown user got through")

        handler = self.client.handler
        handler.AlterInbound(self.add_user("second@norrix", new_id), timeout=20)
        self.assert_fetches(port)
        self.assertGreaterEqual(self.get("user>>>second@norrix>>>traffic>>>downlink"),
                                len(self.web.content))
        self.assertEqual(self.client.failure(handler.AlterInbound,
                                             self.add_user("second@norrix", new_id)),
                         ("UNKNOWN",
                          "norrix/core/proxy/quorm/inbound: User second@norrix already exists."))

        handler.AlterInbound(self.remove_user("second@norrix"), timeout=20)
        self.assertNotEqual(self.fetch(port).returncode, 0, "a removed user got through")
        # Its counters went with it.
        self.assertEqual(self.query("second@norrix"), {})
        cases = [
            (self.remove_user("second@norrix"),
             "norrix/core/proxy/quorm/inbound: User second@norrix not found."),
            (self.stubs.handler.AlterInboundRequest(
                tag="socks", operation=self.add_user("x@norrix", new_id).operation),
             "norrix/core/app/proxyman/command: proxy is not a UserManager"),
            (self.stubs.handler.AlterInboundRequest(
                tag="nobody", operation=self.remove_user("x").operation),
             "norrix/core/app/proxyman/command: failed to get handler: nobody > "
             "norrix/core/app/proxyman/inbound: handler not found: nobody"),
            (self.stubs.handler.AlterInboundRequest(tag="quorm"),
             "norrix/core/app/proxyman/command: unknown operation"),
        ]
        for request, details in cases:
            self.assertEqual(self.client.failure(handler.AlterInbound, request),
                             ("UNKNOWN", details))

    def test_outbounds_alter_replace_and_remove(self):
        handler = self.client.handler
        freedom = self.stubs.modules("core.proxy.freedom.config_pb2").Config()
        blackhole = self.stubs.modules("core.proxy.blackhole.config_pb2").Config()
        op = self.stubs.typed(self.stubs.handler.RemoveUserOperation(email="x"))
        self.assertEqual(
            self.client.failure(handler.AlterOutbound,
                                self.stubs.handler.AlterOutboundRequest(tag="direct",
                                                                        operation=op)),
            ("UNKNOWN", "norrix/core/app/proxyman/command: not an outbound operation"))
        self.assertEqual(
            self.client.failure(handler.AlterOutbound,
                                self.stubs.handler.AlterOutboundRequest(tag="direct")),
            ("UNKNOWN", "norrix/core/app/proxyman/command: unknown operation"))
        try:
            # Replacing the default handler's tag makes the new handler the default.
            handler.AddOutbound(self.stubs.handler.AddOutboundRequest(
                outbound=self.outbound_config("direct", blackhole)), timeout=20)
            self.assertNotEqual(self.fetch(self.socks_port).returncode, 0, self.log())
            # Without a default handler unrouted traffic goes nowhere, never to the API.
            handler.RemoveOutbound(self.stubs.handler.RemoveOutboundRequest(tag="direct"),
                                   timeout=20)
            self.assertNotEqual(self.fetch(self.socks_port).returncode, 0, self.log())
            handler.RemoveOutbound(self.stubs.handler.RemoveOutboundRequest(tag="unknown"),
                                   timeout=20)
        finally:
            handler.AddOutbound(self.stubs.handler.AddOutboundRequest(
                outbound=self.outbound_config("direct", freedom)), timeout=20)
        self.assert_fetches(self.socks_port)

    def test_restart_logger_reopens_the_log_file(self):
        self.assert_fetches(self.socks_port)
        rotated = self.log_path + ".1"
        os.rename(self.log_path, rotated)
        self.client.logger.RestartLogger(self.stubs.logger.RestartLoggerRequest(), timeout=20)
        self.assert_fetches(self.socks_port)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not os.path.exists(self.log_path):
            time.sleep(0.05)
        self.assertTrue(os.path.exists(self.log_path), "the log file was not reopened")

    def test_garbage_ends_only_its_own_connection(self):
        with socket.create_connection(("127.0.0.1", self.api_port), timeout=20) as s:
            s.sendall(os.urandom(4096) + b"\r\n\r\n")
            try:
                while s.recv(65536):
                    pass
            except ConnectionResetError:
                pass
        # A request over gRPC's 4 MiB limit is refused by the server, and only that call fails.
        huge = self.stubs.handler.RemoveInboundRequest(tag="t" * (5 << 20))
        code, _ = self.client.failure(self.client.handler.RemoveInbound, huge)
        self.assertEqual(code, "RESOURCE_EXHAUSTED")
        self.assertIn("inbound>>>socks>>>traffic>>>uplink", self.query("socks"))
        self.assertIsNone(self.server.proc.poll())

    # --- norrixctl api

    def ctl(self, *args):
        return run([NORRIXCTL, "api", f"--server=127.0.0.1:{self.api_port}", *args], timeout=60)

    def test_norrixctl_api(self):
        usage = ("norrixctl api [--server=127.0.0.1:8080] Service.Method Request\n"
                 "Call an API in an Norrix process.\n"
                 "The following methods are currently supported:\n"
                 "\tLoggerService.RestartLogger\n\tStatsService.GetStats\n")
        # A user added over gRPC, traffic of that user, its counter read from the command line.
        new_id = str(uuid.uuid4())
        self.client.handler.AlterInbound(self.add_user("ctl@norrix", new_id), timeout=20)
        self.assert_fetches(self.start_quorm_client(new_id))
        name = "user>>>ctl@norrix>>>traffic>>>downlink"
        value = self.get(name)
        self.assertGreaterEqual(value, len(self.web.content))
        r = self.ctl("statsservice.GETSTATS", f'name: "{name}" reset: true')
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout, f'stat {{\n  name: "{name}"\n  value: {value}\n}}\n\n')
        r = self.ctl("StatsService.GetStats", f"name: '{name}'")
        self.assertEqual(r.stdout, f'stat {{\n  name: "{name}"\n}}\n\n')  # 0 is not printed
        # Once the user is removed, so is its counter.
        self.client.handler.AlterInbound(self.remove_user("ctl@norrix"), timeout=20)
        r = self.ctl("StatsService.GetStats", f'name: "{name}"')
        self.assertEqual(r.returncode, 255)
        self.assertEqual(
            r.stderr,
            "norrix/ext/tools/control: failed to call service StatsService.GetStats > "
            "rpc error: code = Unknown desc = norrix/core/app/stats/command: "
            f"{name} not found.\n\n")
        self.assertEqual(r.stdout, usage)

        r = self.ctl("LoggerService.RestartLogger", "")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "\n", ""))

        control = "norrix/ext/tools/control: "
        failures = [
            (["StatsService.QueryStats", ""],
             "failed to call service StatsService.QueryStats > Unknown method: QueryStats"),
            (["HandlerService.AddInbound", ""], "unknown service: HandlerService"),
            (["StatsService", ""], "failed to call service StatsService > Unknown method: "),
            (["StatsService.GetStats"], "service name or request not specified."),
            ([], "service name or request not specified."),
            (["StatsService.GetStats", "name: \"x\" junk {"],
             "failed to call service StatsService.GetStats > 1:16: Message type "
             "\"norrix.core.app.stats.command.GetStatsRequest\" has no field named \"junk\"."),
            (["StatsService.GetStats", "\x01\x02garbage"],
             "failed to call service StatsService.GetStats > 1:1: Invalid control characters "
             "encountered in text."),
        ]
        for args, error in failures:
            with self.subTest(args=args):
                r = self.ctl(*args)
                self.assertEqual((r.returncode, r.stderr, r.stdout), (255, control + error + "\n\n",
                                                                      usage))
        # An oversized request (100,000 characters of name): the answer naming it is more than
        # the client takes, and that is what the command says.
        r = self.ctl("StatsService.GetStats", f'name: "{"n" * 100000}"')
        self.assertEqual((r.returncode, r.stdout), (255, usage))
        self.assertEqual(r.stderr, control + "failed to call service StatsService.GetStats > "
                         "rpc error: code = ResourceExhausted desc = received initial metadata "
                         "size exceeds limit\n\n")

    def test_norrixctl_api_bad_flags_and_addresses(self):
        def api(*args):
            return run([NORRIXCTL, "api", *args], timeout=60)
        r = api("-h")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Call an API in an Norrix process.", r.stdout)
        self.assertIn("-server string", r.stderr)
        r = api("--nope", "StatsService.GetStats", "")
        self.assertEqual(r.returncode, 255)
        self.assertTrue(r.stderr.startswith("flag provided but not defined: -nope\n"), r.stderr)
        self.assertTrue(r.stderr.endswith("flag provided but not defined: -nope\n\n"), r.stderr)
        for server in ("nonsense", "127.0.0.1:0", "127.0.0.1:99999", ":80", "a b:1"):
            with self.subTest(server=server):
                r = api(f"--server={server}", "StatsService.GetStats", "")
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stderr, f"norrix/ext/tools/control: failed to dial {server} > "
                                           f"invalid server address: {server}\n\n")


if __name__ == "__main__":
    unittest.main()
