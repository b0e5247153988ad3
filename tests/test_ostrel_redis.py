"""OstrelRedis against real servers: TLS (a throwaway CA), ACL users, pool options, validation."""

import signal
import socket
import threading
import time

import pytest
import redis

from conftest import SentinelSet, Writer, in_forked_child, listeners, wait_until
from ostrel_redis import OstrelRedis


def test_tls_round_trip_lands_in_the_database_named_per_call(tls):
    with OstrelRedis(tls.config(host="localhost")) as store:
        store._set("greeting", "hello over TLS", "3")
        assert store._get("greeting", 3) == "hello over TLS"
        assert list(store._db_dict) == ["3"]
    direct = redis.Redis(host="localhost", port=tls.port, ssl=True, ssl_ca_certs=tls.ca_file, db=3)
    assert direct.get("greeting") == b"hello over TLS"
    direct.close()


@pytest.mark.parametrize("server, extra, reason", [
    ("tls", {"ssl_ca_certs": "other_ca_file"}, "CERTIFICATE_VERIFY_FAILED"),
    ("tls", {"host": "127.0.0.1"}, "IP address mismatch"),
    ("mtls", {}, "EOF occurred|alert|reset|Connection closed"),
], ids=["wrong-ca", "hostname-mismatch", "no-client-certificate"])
def test_tls_refusals_are_redis_py_errors(request, server, extra, reason):
    srv = request.getfixturevalue(server)
    cfg = srv.config(host="localhost", retries=0)
    cfg.update({k: getattr(srv, v) if k == "ssl_ca_certs" else v for k, v in extra.items()})
    with OstrelRedis(cfg) as store, pytest.raises(redis.ConnectionError, match=reason):
        store._get("anything")


def test_mutual_tls_and_an_unchecked_certificate(mtls):
    cfg = mtls.config(host="localhost", ssl_certfile=mtls.client_cert, ssl_keyfile=mtls.client_key)
    with OstrelRedis(cfg) as store:
        store._set("k", "v")
        assert store._get("k") == "v"
    # "none" accepts any certificate (here one from a CA we do not trust) and says so
    cfg.update(ssl_cert_reqs="none", ssl_ca_certs=mtls.other_ca_file, host="127.0.0.1")
    with pytest.warns(UserWarning, match="not checked"):
        store = OstrelRedis(cfg)
    with store:
        assert store._get("k") == "v"


def test_tls_through_the_ssh_tunnel(tls, sshd):
    cfg = tls.config(host="localhost", ssh=True, ssh_host="127.0.0.1", ssh_port=sshd.port,
                     ssh_user=sshd.user, ssh_known_hosts=sshd.known_hosts, ssh_rsa=sshd.keys.client["ecdsa"])
    with pytest.raises(ValueError, match="ssl_check_hostname: cannot be checked through the SSH tunnel"):
        OstrelRedis(cfg)
    with OstrelRedis(dict(cfg, ssl_check_hostname=False)) as store:
        local = store._config.port
        store._set("tunnelled", "yes", 2)
        assert store._get("tunnelled", 2) == "yes"
    store.close()  # a second close does nothing
    with pytest.raises(ConnectionRefusedError):  # the tunnel went with the object
        socket.create_connection(("127.0.0.1", local), timeout=2).close()


def test_acl_user_client_name_and_time_out(server):
    admin = server.client()
    admin.acl_setuser("ostrel-test", enabled=True, passwords=["+user-pw"], keys=["*"], commands=["+@all"])
    try:
        with OstrelRedis(server.config(username="ostrel-test", password="user-pw", client_name="ostrel-t",
                                       socket_timeout=0.2, retries=0)) as store:
            assert store._get_engine(0).acl_whoami() == "ostrel-test"
            assert store._get_engine(0).client_getname() == "ostrel-t"
            admin.client_pause(1000, all=False)  # writes stall, so the reply misses the time-out
            with pytest.raises(redis.TimeoutError):
                store._set("paused", "x")
        with OstrelRedis(server.config(username="ostrel-test", password="wrong", retries=0)) as store:
            with pytest.raises(redis.AuthenticationError):
                store._get("k")
    finally:
        admin.client_unpause()
        admin.acl_deluser("ostrel-test")


def test_a_waiting_pool_waits_then_gives_up(server):
    with OstrelRedis(server.config(max_connections=1, pool_timeout=0.2)) as store:
        pool = store._get_engine(5).connection_pool
        held = pool.get_connection()
        with pytest.raises(redis.ConnectionError, match="No connection available"):
            store._get("k", 5)
        pool.release(held)
        assert store._get("k", 5) is None


NO_HOST = {"host": None, "port": None}


@pytest.mark.parametrize("extra, message", [
    ({"passwrd": "s3cret"}, "passwrd: not a parameter of OstrelRedis; did you mean 'password'?"),
    ({"port": "abc"}, "port: 'abc' is not a port number"),
    ({"port": 70000}, "port: 70000 is not a port number"),
    ({"port": 6379.5}, "port: 6379.5 is not a port number"),
    ({"host": 127001}, "host: 127001 is not a non-empty text"),
    ({"max_connections": -1}, "max_connections: -1 is not a number of connections"),
    ({"pool_timeout": 1}, "pool_timeout: needs max_connections of at most 100000"),
    ({"ssl": "yes"}, "ssl: 'yes' is not True or False"),
    ({"ssl_ca_certs": "/etc/hostname"}, "ssl_ca_certs: a TLS setting, but ssl is not set"),
    ({"ssl": True, "ssl_ca_certs": "/nonexistent/ca.pem"}, "ssl_ca_certs: '/nonexistent/ca.pem' is not a file"),
    ({"ssl": True, "ssl_cert_reqs": "maybe"}, "ssl_cert_reqs: 'maybe' is not one of"),
    ({"ssl": True, "ssl_keyfile": "/etc/hostname"}, "ssl_keyfile: needs ssl_certfile"),
    ({"socket_timeout": 0}, "socket_timeout: 0 is not a number of seconds above 0"),
    ({"health_check_interval": float("inf")}, "health_check_interval: inf is not a number of seconds"),
    ({"retries": -1}, "retries: -1 is not a number of retries"),
    ({"client_name": "two words"}, "client_name: 'two words' is not a client name"),
    ({**NO_HOST, "sentinels": [("127.0.0.1", 26379)]}, "sentinel_service: missing"),
    ({**NO_HOST, "sentinels": ["nohost", "h:²"], "sentinel_service": "m"},
     "sentinels: 'nohost' is not a (host, port) pair"),
    ({**NO_HOST, "sentinels": ["h:1"], "sentinel_service": "m", "ssh": True}, "sentinels: cannot be used with ssh"),
    ({"sentinels": ["h:1"], "sentinel_service": "m"}, "host, port: not used with sentinels"),
    ({"database": 5}, "database: 5 would be ignored: OstrelRedis chooses the database per call"),
    ({"socket_timeout": 1e10}, "socket_timeout: 10000000000.0 is not a number of seconds above 0 (at most"),
    ({"failover_hold": 10**400, **NO_HOST, "sentinels": ["h:1"], "sentinel_service": "m"},
     "failover_hold: 1000000000"),
    ({"ssl": True, "ssl_ca_certs": "/etc/hostname"}, "ssl_ca_certs: '/etc/hostname' holds no CA certificate"),
    ({"ssl": True, "ssl_certfile": "/etc/hostname"}, "ssl_certfile: '/etc/hostname' and its key cannot be loaded"),
    ({"client_name": "café"}, "client_name: 'café' is not a client name"),
    ({"failover_hold": 1}, "failover_hold: a Sentinel setting, but sentinels is not set"),
    ({"port": "abc", "retries": "3"}, "port: 'abc' is not a port number (an integer 1-65535); retries: '3'"),
    ({"client_cache": "yes"}, "client_cache: 'yes' is not True, False or a mapping"),
    ({"client_cache": {"max_size": 0, "ttl": 1}},
     "client_cache: 'ttl' is not a cache setting (only 'max_size' is); client_cache: max_size 0 is not"),
    ({"client_cache": {"max_size": True}}, "client_cache: max_size True is not a number of entries"),
])
def test_validation_names_the_parameter(extra, message):
    with pytest.raises(ValueError) as caught:
        OstrelRedis({"host": "127.0.0.1", "port": 6379, **extra})
    assert str(caught.value).startswith(message)


def test_the_base_message_still_reports_missing_host_and_port():
    with pytest.raises(Exception, match=r"^缺少必填参数：\['port'\]$"):
        OstrelRedis({"host": "127.0.0.1"})
    # with sentinels the two are optional, and the base check still runs for everything else
    with pytest.raises(Exception, match="^参数decode_responses预设值不正确"):
        OstrelRedis({"sentinels": ["127.0.0.1:1"], "sentinel_service": "m", "decode_responses": "yes"})


SECRETS = {"password": "pw-1-secret", "ssl_password": "pw-2-secret", "sentinel_password": "pw-3-secret"}


def test_secrets_stay_out_of_reprs_and_messages():
    cfg = {"sentinels": ["127.0.0.1:1"], "sentinel_service": "m", "ssl": True, **SECRETS}
    store = OstrelRedis(cfg)
    store._get_engine(0)
    shown = [repr(store), str(store), repr(store._config), repr(store._db_dict)]
    with pytest.raises(ValueError) as caught:  # wrong types: the message names the type, not the value
        OstrelRedis(dict(cfg, passwrd=SECRETS["password"], ssl_password=12345, ssl="on"))
    shown.append(str(caught.value))
    assert "ssl_password: must be a text, not int" in shown[-1]
    assert not [text for text in shown for secret in [*SECRETS.values(), "12345"] if secret in text]
    store.close()
    assert not listeners()  # those of a sentinel that is not there stop too


def test_from_url_reads_user_password_and_options_and_overrides_win(server):
    admin = server.client()
    admin.acl_setuser("url-user", enabled=True, passwords=["+p@ss:w/rd"], keys=["*"], commands=["+@all"])
    try:
        url = f"redis://url-user:p%40ss%3Aw%2Frd@127.0.0.1:{server.port}/0?client_name=from-url&retries=1"
        with OstrelRedis.from_url(url, client_name="override") as store:
            engine = store._get_engine(0)
            assert (engine.acl_whoami(), engine.client_getname()) == ("url-user", "override")
            assert store._config.retries == 1 and "p@ss" not in repr(store)
    finally:
        admin.acl_deluser("url-user")


def test_from_url_rediss_is_tls(tls):
    with OstrelRedis.from_url(f"rediss://localhost:{tls.port}?ssl_ca_certs={tls.ca_file}") as store:
        store._set("url", "tls")
        assert store._get("url") == "tls"
        assert isinstance(store._get_engine(0).connection_pool.get_connection(), redis.SSLConnection)


@pytest.mark.parametrize("url, message", [
    ("redis://127.0.0.1:6379/5", "url: names database 5, but OstrelRedis chooses the database per call"),
    ("unix:///run/redis.sock", "url: only redis:// and rediss:// URLs"),
    ("http://127.0.0.1", "url: only redis:// and rediss:// URLs"),
    ("redis://127.0.0.1?retries=many", "retries: 'many' in the URL is not a whole number"),
    ("redis://127.0.0.1?socket_keepalive=maybe", "socket_keepalive: 'maybe' in the URL is not true or false"),
    ("redis://127.0.0.1?database=5", "database: '5' would be ignored"),
    ("redis://127.0.0.1?db=5", "url: names database 5"),
    ("redis://127.0.0.1?socket_timout=1", "socket_timout: not a parameter of OstrelRedis; did you mean"),
])
def test_from_url_refusals(url, message):
    with pytest.raises(ValueError) as caught:
        OstrelRedis.from_url(url)
    assert str(caught.value).startswith(message)


@pytest.fixture
def sentinels(request):
    # one set-up per failover: Sentinel takes up to 10 s to trust a demoted master as a replica
    group = SentinelSet(tls=request.param == "tls").start()
    yield group
    group.stop()


# With min-replicas-to-write the old master answers NOREPLICAS once its replica is promoted;
# without the hold the object meets that and must leave it, but a write can still slip in
# before the old master notices its replica gone, so only the hold promises no loss at all.
@pytest.mark.parametrize("sentinels, how, min_replicas, hold", [
    ("tls", "failover", 0, 5), ("plain", "failover", 1, 5), ("plain", "failover", 1, 0), ("plain", "kill", 0, 5),
], ids=["SENTINEL-FAILOVER-tls", "min-replicas", "min-replicas-no-hold", "SIGKILL"], indirect=["sentinels"])
def test_one_object_rides_out_a_failover(sentinels, how, min_replicas, hold):
    old = sentinels.master_port()
    sentinels.node(old).config_set("min-replicas-to-write", min_replicas)
    # the TLS case also takes the waiting pool through the failover
    waiting = {"max_connections": 2, "pool_timeout": 2} if sentinels.client_tls else {}
    store = OstrelRedis(sentinels.config(socket_timeout=1, socket_connect_timeout=0.5, failover_hold=hold,
                                         **waiting))
    writer = Writer(store)
    writer.start()
    try:
        wait_until(lambda: writer.successes_after(0) >= 10, "no writes before the failover")
        started = time.monotonic()
        if how == "kill":
            sentinels.procs[old].send_signal(signal.SIGKILL)
        else:
            sentinels.sentinel().sentinel_failover(sentinels.service)
        # master_port() waits until every sentinel names the same master
        wait_until(lambda: sentinels.master_port() != old, "no failover")
        new = sentinels.master_port()
        switched = time.monotonic()
        wait_until(lambda: writer.successes_after(switched) >= 20, "no writes after the failover")
    finally:
        writer.stopping.set()
        writer.join()
        store.close()
    assert not listeners()
    assert isinstance(store._db_dict["0"], redis.BlockingConnectionPool) == bool(waiting)
    kept = set(sentinels.node(new).keys("w:*"))
    failed = [t for t, _, error in writer.log if error is not None]
    acked = [(t, f"w:{n}") for t, n, error in writer.log if error is None]
    # no user action: the same object writes to the new master, and failed only while it changed
    assert all(started <= t <= switched + 1 for t in failed)
    assert [key for t, key in acked if t > switched and key not in kept] == []
    if min_replicas and hold:
        assert [key for _, key in acked if key not in kept] == []


@pytest.mark.parametrize("sentinels", ["plain"], indirect=True)
def test_a_forked_child_listens_to_the_sentinels_itself(sentinels):
    store = OstrelRedis(sentinels.config())
    store._set("k", "parent")

    def child():
        report = [len(listeners()), store._get("k"), len(listeners())]
        store.close()
        return report + [len(listeners())]

    assert in_forked_child(child) == [0, "parent", 3, 0]
    assert len(listeners()) == 3  # the parent's kept listening
    store.close()


def connections_to(server, name):
    return [c for c in server.client().client_list() if c["name"] == name]


def test_close_racing_first_uses_leaves_nothing_open_and_then_refuses_every_use(server):
    store = OstrelRedis(server.config(client_name="race"))
    start, errors = threading.Barrier(9), []

    def first_use(db):
        start.wait()
        try:
            store._set("k", "v", db)
        except RuntimeError as exc:
            assert "closed" in str(exc)
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=first_use, args=(db,)) for db in range(8)]
    for thread in threads:
        thread.start()
    start.wait()
    store.close()
    for thread in threads:
        thread.join()
    assert errors == []
    wait_until(lambda: connections_to(server, "race") == [], "connections left open after close()")
    for use in (lambda: store._set("k", "v"), lambda: store._get("k", 9), lambda: store._connect(3)):
        with pytest.raises(RuntimeError, match="closed"):
            use()
    store.close()  # a second close does nothing


# a password holding a character the URL syntax gives a meaning to, unencoded
@pytest.mark.parametrize("url", [
    "redis://app:hun/ter2@127.0.0.1:6379", "redis://app:hun#ter2@127.0.0.1:6379",
    "redis://app:hun?ter2@127.0.0.1:6379", "redis://app:hunter2@127.0.0.1:63a79",
])
def test_a_url_password_is_never_shown(url):
    with pytest.raises(ValueError, match="must be percent-encoded") as caught:
        OstrelRedis.from_url(url)
    shown = [str(caught.value)]
    tb = caught.value.__traceback__
    while tb is not None:  # error trackers send the locals of every frame (but this test's own)
        if tb.tb_frame.f_code.co_filename != __file__:
            shown += [repr(v) for v in tb.tb_frame.f_locals.values()]
        tb = tb.tb_next
    assert not [text for text in shown if "hun" in text or "ter2" in text]


def test_url_booleans_and_lists_and_the_unchecked_warning_points_at_the_caller(server):
    url = f"redis://127.0.0.1:{server.port}?socket_keepalive=off&ssl=false&retries=0"
    with OstrelRedis.from_url(url) as store:
        assert (store._config.socket_keepalive, store._config.ssl, store._config.retries) == (False, False, 0)
    config = {"sentinels": iter(["127.0.0.1:1", ("127.0.0.1", 2)]), "sentinel_service": "m",
              "sentinel_ssl": True, "ssl_cert_reqs": "none"}
    with pytest.warns(UserWarning, match="sentinels' certificates") as caught:
        store = OstrelRedis(config)
    assert caught[0].filename == __file__
    assert store._config.sentinels == ["127.0.0.1:1", ("127.0.0.1", 2)]  # the iterator read once
    store.close()
