# squid 5: caching HTTP proxy; the benchmark uses its CONNECT tunnel. One worker process, no
# cache, no access log; names are never looked up (the targets are addresses), and its resolver
# is pointed at loopback anyway so that nothing leaves the machine.
PEER_DESC="squid (HTTP CONNECT, one worker, event loop)"
PEER_PROTO=http
PEER_BINARIES="squid"
peer_version() { dpkg-query -W -f='${Version}' squid; }
peer_start() {
    chmod 777 "$PEER_DIR"  # squid drops root for its own user
    render "$PEER_DIR/squid.conf" <<CONF
http_port 127.0.0.1:$PROXY_PORT
http_access allow all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log $PEER_DIR/cache.log
pid_filename $PEER_DIR/squid.pid
coredump_dir $PEER_DIR
visible_hostname localhost
dns_nameservers 127.0.0.1
pinger_enable off
max_filedescriptors 16384
shutdown_lifetime 1 seconds
workers 1
CONF
    # -N: foreground, no daemon.
    spawn squid squid -N -f "$PEER_DIR/squid.conf"
}
