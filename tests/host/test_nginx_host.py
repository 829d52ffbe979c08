"""The download host's nginx configuration, served for real on loopback: the local variant
that host/local-nginx.sh fills in, and the production site file with only its addresses,
certificate and folders moved into a scratch folder. Both must serve the version document,
the package and its manifest with the right headers and ranges and answer 404 to everything
else. publish.py's --check-url is tried against the local variant."""

import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from email.utils import formatdate

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir, "host"))
LOCAL_NGINX = os.path.join(HOST, "local-nginx.sh")
PRODUCTION_NAME = "download.halverd.com"
VERSION = "6.0.1"
IMMUTABLE = "public, max-age=31536000, immutable"
SKIP = 77


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(*args):
    result = subprocess.run(list(args), capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError("%s failed: %s%s" % (" ".join(args), result.stdout, result.stderr))
    return result.stdout


class Fixture:
    """A published release, certificates from a CA of our own, and planted files that must
    never be served."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="tavo-host-test.")
        self.root = os.path.join(self.work, "www")
        self.certs = os.path.join(self.work, "certs")
        os.makedirs(self.root)
        release = os.path.join(self.work, "release")
        os.makedirs(os.path.join(release, "Windows"))
        with open(os.path.join(release, "Windows", "TavoStudio.exe"), "wb") as program:
            program.write(os.urandom(300000))
        key = os.path.join(self.work, "signing.key")  # beside the document root, never in it
        run(sys.executable, os.path.join(HOST, "make-signing-key.py"), key)
        self.key, self.release = key, release
        run(sys.executable, os.path.join(HOST, "publish.py"), "--key", key, release, VERSION, self.root)
        run(LOCAL_NGINX, "certs", self.certs, PRODUCTION_NAME)
        download = os.path.join(self.root, "download")
        self.package_path = os.path.join(download, "duno", "DUNO_%s.zip" % VERSION)
        self.manifest_path = os.path.join(download, "duno", "DUNO_%s.manifest.json" % VERSION)
        self.document_path = os.path.join(download, "latest.json")
        with open(self.package_path, "rb") as package:
            self.package = package.read()
        with open(os.path.join(download, "latest.json"), "rb") as document:
            self.document = document.read()
        with open(os.path.join(download, "duno", "DUNO_%s.manifest.json" % VERSION), "rb") as manifest:
            self.manifest = manifest.read()
        for planted in ["notes.txt", "duno/notes.txt", "duno/DUNO_%s.zip.sig" % VERSION,
                        "duno/.DUNO_6.2.zip.abc123.tmp", ".latest.json.abc.tmp", "index.html",
                        "duno/.DUNO_6.2.manifest.json.abc123.tmp", "duno/DUNO_%s.manifest.json.tmp" % VERSION,
                        "duno/DUNO_%s.json" % VERSION]:
            with open(os.path.join(download, planted), "w") as out:
                out.write("not for clients")
        os.makedirs(os.path.join(download, "duno", "DUNO_folder.zip"))
        os.symlink("DUNO_%s.zip" % VERSION, os.path.join(download, "duno", "DUNO_link.zip"))
        os.symlink(os.path.join(self.work, "certs", "server.key"), os.path.join(download, "duno", "DUNO_key.zip"))

    def context(self):
        return ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)


class LoopbackConnection(http.client.HTTPSConnection):
    """HTTPS to 127.0.0.1 whatever the name: the name is what the certificate is checked
    against and what goes out as SNI and Host, so the production name never leaves the
    machine."""

    def __init__(self, name, port, context):
        super().__init__(name, port, timeout=20)
        self.tls = context

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self.tls.wrap_socket(raw, server_hostname=self.host)


class HostChecks:
    """The same table for every configuration; subclasses say how to reach the server."""

    fixture = None
    port = None
    server_name = "127.0.0.1"

    def request(self, method, path, headers=None):
        connection = LoopbackConnection(self.server_name, self.port, self.fixture.context())
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response, response.read()
        finally:
            connection.close()

    def test_version_document(self):
        response, body = self.request("GET", "/download/latest.json")
        self.assertEqual(response.status, 200)
        self.assertEqual(body, self.fixture.document)
        self.assertEqual(response.getheader("Content-Type"), "application/json")
        self.assertEqual(response.getheader("Content-Length"), str(len(self.fixture.document)))
        self.assertEqual(response.getheader("Cache-Control"), "no-cache")
        self.assertEqual(response.getheader("Server"), "nginx")

    def test_package(self):
        path = "/download/duno/DUNO_%s.zip" % VERSION
        response, body = self.request("GET", path)
        self.assertEqual(response.status, 200)
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.fixture.package).digest())
        self.assertEqual(response.getheader("Content-Type"), "application/zip")
        self.assertEqual(response.getheader("Content-Length"), str(len(self.fixture.package)))
        self.assertEqual(response.getheader("Accept-Ranges"), "bytes")
        self.assertEqual(response.getheader("Server"), "nginx")
        self.assertEqual(response.getheader("Cache-Control"), IMMUTABLE)

        response, body = self.request("HEAD", path)
        self.assertEqual((response.status, body), (200, b""))
        self.assertEqual(response.getheader("Content-Length"), str(len(self.fixture.package)))

    def test_manifest(self):
        """Served like the package it belongs to: it never changes either."""
        package, _ = self.request("HEAD", "/download/duno/DUNO_%s.zip" % VERSION)
        response, body = self.request("GET", "/download/duno/DUNO_%s.manifest.json" % VERSION)
        self.assertEqual(response.status, 200)
        self.assertEqual(body, self.fixture.manifest)
        self.assertEqual(response.getheader("Content-Type"), "application/json")
        self.assertEqual(response.getheader("Content-Length"), str(len(self.fixture.manifest)))
        self.assertEqual(response.getheader("Cache-Control"), IMMUTABLE)
        for header in ("Cache-Control", "X-Content-Type-Options", "Strict-Transport-Security"):
            self.assertEqual(response.getheader(header), package.getheader(header), header)

    def served_files(self):
        """(URL path, file on disk, Cache-Control) of the three files the host serves."""
        fixture = self.fixture
        return [("/download/latest.json", fixture.document_path, "no-cache"),
                ("/download/duno/DUNO_%s.zip" % VERSION, fixture.package_path, IMMUTABLE),
                ("/download/duno/DUNO_%s.manifest.json" % VERSION, fixture.manifest_path, IMMUTABLE)]

    def test_caching_and_validators(self):
        """What a cache or an edge in front of the host keeps and how it asks again: strong
        validators of the file on disk on every answer, 304 on revalidation with the same
        headers, the file again once its validator is another."""
        for path, on_disk, cache_control in self.served_files():
            with self.subTest(path):
                with open(on_disk, "rb") as file:
                    content = file.read()
                response, body = self.request("GET", path)
                self.assertEqual((response.status, body), (200, content))
                etag = response.getheader("ETag")
                self.assertRegex(etag or "", r'^"[0-9a-f]+-[0-9a-f]+"$')  # strong, not W/
                last_modified = formatdate(os.stat(on_disk).st_mtime, usegmt=True)
                self.assertEqual(response.getheader("Last-Modified"), last_modified)
                expected = {"Cache-Control": cache_control, "ETag": etag, "Last-Modified": last_modified,
                            "X-Content-Type-Options": "nosniff",
                            "Strict-Transport-Security": "max-age=31536000"}
                head, _ = self.request("HEAD", path)
                # (request headers, status, whether the body comes)
                rows = [({}, 200, False),
                        ({"If-None-Match": etag}, 304, False),
                        ({"If-Modified-Since": last_modified}, 304, False),
                        ({"If-None-Match": '"0-0"'}, 200, True)]
                for headers, status, with_body in rows:
                    with self.subTest(headers=headers):
                        if headers:
                            answer, body = self.request("GET", path, headers)
                        else:
                            answer, body = head, b""
                        self.assertEqual(answer.status, status)
                        self.assertEqual(body, content if with_body else b"")
                        for name, value in expected.items():
                            self.assertEqual(answer.getheader(name), value, name)

    def test_byte_ranges(self):
        path = "/download/duno/DUNO_%s.zip" % VERSION
        size = len(self.fixture.package)
        whole, _ = self.request("HEAD", path)
        self.assertIsNotNone(whole.getheader("ETag"))
        rows = [
            ("bytes=100-199", 100, 200),
            ("bytes=%d-" % (size - 10), size - 10, size),
            ("bytes=-5", size - 5, size),
        ]
        for header, start, end in rows:
            with self.subTest(header):
                response, body = self.request("GET", path, {"Range": header})
                self.assertEqual(response.status, 206)
                self.assertEqual(body, self.fixture.package[start:end])
                self.assertEqual(response.getheader("Content-Range"), "bytes %d-%d/%d" % (start, end - 1, size))
                self.assertEqual(response.getheader("Content-Length"), str(end - start))
                # A part is of the same file: same validators, same caching.
                for name in ("ETag", "Last-Modified", "Cache-Control", "X-Content-Type-Options",
                             "Strict-Transport-Security"):
                    self.assertEqual(response.getheader(name), whole.getheader(name), name)
        # A resuming client names the file it holds a part of; another file comes whole.
        # (If-Range, status)
        for condition, status in [(whole.getheader("ETag"), 206), (whole.getheader("Last-Modified"), 206),
                                  ('"0-0"', 200)]:
            with self.subTest(if_range=condition):
                response, body = self.request("GET", path, {"Range": "bytes=100-199", "If-Range": condition})
                self.assertEqual(response.status, status)
                self.assertEqual(body, self.fixture.package[100:200] if status == 206 else self.fixture.package)
                self.assertEqual(response.getheader("ETag"), whole.getheader("ETag"))
        response, _ = self.request("GET", path, {"Range": "bytes=%d-" % size})
        self.assertEqual(response.status, 416)
        # Several ranges in one request get the whole file, not a multipart answer.
        response, body = self.request("GET", path, {"Range": "bytes=0-1,10-11"})
        self.assertEqual(response.status, 200)
        self.assertEqual(len(body), size)

    def test_everything_else_is_404(self):
        paths = [
            "/", "/index.html", "/download", "/download/", "/download/index.html",
            "/download/duno", "/download/duno/", "/download/notes.txt", "/download/duno/notes.txt",
            "/download/LATEST.JSON", "/download/latest.json/", "/download/.latest.json.abc.tmp",
            "/download/.publish.lock", "/download/duno/DUNO_.zip", "/download/duno/DUNO_%s.ZIP" % VERSION,
            "/download/duno/DUNO_%s.zip.sig" % VERSION, "/download/duno/.DUNO_6.2.zip.abc123.tmp",
            "/download/duno/DUNO_6.2.zip", "/download/duno/DUNO_folder.zip", "/download/duno/DUNO_folder.zip/",
            "/download/duno/DUNO_link.zip", "/download/duno/DUNO_key.zip", "/download/duno/DUNO_..zip",
            "/duno/DUNO_%s.zip" % VERSION, "/download/duno/.DUNO_6.2.manifest.json.abc123.tmp",
            "/download/duno/DUNO_%s.manifest.json.tmp" % VERSION, "/download/duno/DUNO_%s.json" % VERSION,
            "/download/duno/DUNO_%s.MANIFEST.JSON" % VERSION, "/download/duno/DUNO_.manifest.json",
            "/download/duno/DUNO_6.2.manifest.json", "/download/DUNO_%s.manifest.json" % VERSION, "/server-status", "/nginx_status", "/.well-known/acme-challenge/x",
        ]
        for path in paths:
            with self.subTest(path):
                response, body = self.request("GET", path)
                self.assertEqual(response.status, 404)
                self.assertNotIn(b"not for clients", body)
                self.assertNotIn(b"Index of", body)
                self.assertNotRegex(response.getheader("Server"), r"[0-9]")

    def test_writes_are_refused(self):
        for method in ["POST", "PUT", "DELETE"]:
            with self.subTest(method):
                response, body = self.request(method, "/download/latest.json")
                self.assertIn(response.status, (404, 405))
                self.assertNotEqual(body, self.fixture.document)


def nginx_available():
    return shutil.which("nginx") is not None and shutil.which("openssl") is not None


def start_local_variant(cls):
    """The local variant of the site on a free port, serving a fixture of cls's own; stopped
    with the class. Class clean-ups run also when the set-up fails half-way."""
    cls.fixture = Fixture()
    cls.addClassCleanup(cls.fixture.cleanup)
    cls.run_dir = os.path.join(cls.fixture.work, "nginx")
    cls.port = free_port()
    certs = cls.fixture.certs
    cls.addClassCleanup(subprocess.run, [LOCAL_NGINX, "stop", cls.run_dir], timeout=30)
    run(LOCAL_NGINX, "start", cls.run_dir, str(cls.port), os.path.join(certs, "server.pem"),
        os.path.join(certs, "server.key"), cls.fixture.root)


class LocalVariantTest(HostChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_local_variant(cls)

    def test_files_stay_in_the_run_folder(self):
        for name in ["nginx.conf", "nginx.pid", "error.log", "access.log"]:
            self.assertTrue(os.path.exists(os.path.join(self.run_dir, name)), name)


def publish_tool(*args, env=None):
    """publish.py run as the maker runs it; no proxy of this machine comes between it and
    the loopback host."""
    environment = {name: value for name, value in os.environ.items() if "proxy" not in name.lower()}
    environment.update(env or {})
    return subprocess.run([sys.executable, os.path.join(HOST, "publish.py"), *args], capture_output=True,
                          text=True, env=environment, timeout=120)


class PublishCheckTest(unittest.TestCase):
    """publish.py --check-url against the local variant: latest.json is switched only when
    the new package and its manifest are served, with their bytes, over verified TLS."""

    @classmethod
    def setUpClass(cls):
        start_local_variant(cls)
        cls.served = os.path.join(cls.fixture.root, "download", "duno")

    def publish(self, root, version, *options, env=None):
        os.makedirs(root, exist_ok=True)
        return publish_tool("--key", self.fixture.key, *options, self.fixture.release, version, root,
                            env=dict(env or {}, SOURCE_DATE_EPOCH="1700000000"))

    def made(self, version):
        """The package and manifest publish.py makes of the release as version (the same
        bytes every time, with SOURCE_DATE_EPOCH)."""
        scratch = tempfile.mkdtemp(prefix="made-", dir=self.fixture.work)
        result = self.publish(scratch, version)
        self.assertEqual(result.returncode, 0, result.stderr)
        folder = os.path.join(scratch, "download", "duno")
        with open(os.path.join(folder, "DUNO_%s.zip" % version), "rb") as package, \
                open(os.path.join(folder, "DUNO_%s.manifest.json" % version), "rb") as manifest:
            return package.read(), manifest.read()

    def plant(self, version, package=None, manifest=None):
        """Files the served host holds under the version's names, unlike what is published."""
        for suffix, content in ((".zip", package), (".manifest.json", manifest)):
            if content is not None:
                with open(os.path.join(self.served, "DUNO_%s%s" % (version, suffix)), "wb") as out:
                    out.write(content)

    def test_refused_unless_served(self):
        ca = ["--ca-file", os.path.join(self.fixture.certs, "ca.pem")]
        prefix = "https://127.0.0.1:%d/" % self.port

        def nothing(version):
            pass

        def shorter(version):
            package, manifest = self.made(version)
            self.plant(version, package[:-1], manifest)

        def other_bytes(version):
            package, manifest = self.made(version)
            self.plant(version, package[:-1] + bytes([package[-1] ^ 1]), manifest)

        def no_manifest(version):
            self.plant(version, self.made(version)[0])

        def other_manifest(version):
            package, manifest = self.made(version)
            self.plant(version, package, manifest.replace(b'"format"', b'"Format"'))

        def whole_and_right(version):
            self.plant(version, *self.made(version))

        # (name, what the served host holds, options, what the refusal says)
        cases = [
            ("no package", nothing, ["--check-url", prefix, *ca], "answers 404"),
            ("a shorter package", shorter, ["--check-url", prefix, *ca], "Content-Range"),
            ("other bytes of the same size", other_bytes, ["--check-url", prefix, *ca], "other bytes"),
            ("no manifest", no_manifest, ["--check-url", prefix, *ca], "manifest.json answers 404"),
            ("another manifest", other_manifest, ["--check-url", prefix, *ca], "other bytes"),
            # Served right, but over TLS that does not verify.
            ("the system CAs", whole_and_right, ["--check-url", prefix], "CERTIFICATE_VERIFY_FAILED"),
            ("a name the certificate lacks", whole_and_right,
             ["--check-url", "https://localhost:%d/" % self.port, *ca], "CERTIFICATE_VERIFY_FAILED"),
        ]
        for number, (name, serve, options, message) in enumerate(cases):
            with self.subTest(name):
                version = "6.3.%d" % number
                serve(version)
                # Published elsewhere than served: the check reads the served host only.
                root = os.path.join(self.fixture.work, "refused-%d" % number)
                latest = os.path.join(root, "download", "latest.json")
                os.makedirs(os.path.dirname(latest))
                original = b'{"duno6": {"version": "6.0", "serial": "4"}}'
                with open(latest, "wb") as out:
                    out.write(original)
                record = os.path.join(root, "purged")
                result = self.publish(root, version, *options, "--purge-cmd",
                                      "%s -c 'open(%r, \"w\")'" % (sys.executable, record))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                with open(latest, "rb") as document:
                    self.assertEqual(document.read(), original)
                # Nothing is purged either, and the package waits for the next run.
                self.assertFalse(os.path.exists(record))
                self.assertTrue(os.path.exists(os.path.join(root, "download", "duno", "DUNO_%s.zip" % version)))

    def test_accepted_when_served(self):
        """Published into the served root; the purge gets the URL of latest.json under the
        prefix, with the new document already served there."""
        record = os.path.join(self.fixture.work, "purge-record")
        script = ("import sys, ssl, urllib.request\n"
                  "context = ssl.create_default_context(cafile=%r)\n"
                  "served = urllib.request.urlopen(sys.argv[1], context=context).read()\n"
                  "open(%r, 'wb').write(sys.argv[1].encode() + b'\\n' + served)\n"
                  % (os.path.join(self.fixture.certs, "ca.pem"), record))
        script_path = os.path.join(self.fixture.work, "purge.py")
        with open(script_path, "w") as out:
            out.write(script)
        prefix = "https://127.0.0.1:%d" % self.port
        result = self.publish(self.fixture.root, "6.4", "--check-url", prefix, "--ca-file",
                              os.path.join(self.fixture.certs, "ca.pem"),
                              "--purge-cmd", "%s %s" % (sys.executable, script_path))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("exited with status 0", result.stdout)
        with open(self.fixture.document_path, "rb") as document:
            published = document.read()
        self.assertEqual(json.loads(published)["duno6"]["version"], "6.4")
        with open(record, "rb") as recorded:
            self.assertEqual(recorded.read(), (prefix + "/download/latest.json\n").encode() + published)


def production_config(site, port_https, port_http, certs, root, host_dir, run_dir):
    """The production site file, with exactly its addresses, certificate, root, includes
    and logs moved; every rewrite must apply as often as expected, or the test would be
    checking some other configuration."""
    rewrites = [
        (r"listen \[::\]:(80|443)[^;]*;\n", "", 3),
        (r"listen 80 default_server;", "listen 127.0.0.1:%d default_server;" % port_http, 1),
        (r"listen 443 ssl default_server;", "listen 127.0.0.1:%d ssl default_server;" % port_https, 1),
        (r"listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % port_https, 1),
        (r"ssl_certificate /\S+;", 'ssl_certificate "%s/server.pem";' % certs, 1),
        (r"ssl_certificate_key /\S+;", 'ssl_certificate_key "%s/server.key";' % certs, 1),
        (r"root /srv/tavo-download;", 'root "%s";' % root, 1),
        (r"include snippets/tavo-tls.conf;", 'include "%s/nginx/tls.conf";' % host_dir, 2),
        (r"include snippets/tavo-download-locations.conf;",
         'include "%s/nginx/download-locations.conf";' % host_dir, 1),
        (r"(access|error)_log /var/log/nginx/(\S+);", r'\1_log "%s/\2";' % run_dir, 2),
    ]
    for pattern, replacement, count in rewrites:
        site, made = re.subn(pattern, replacement, site)
        if made != count:
            raise AssertionError("%r matched %d times in the production site file, not %d" % (pattern, made, count))
    return site


class ProductionSiteTest(HostChecks, unittest.TestCase):
    server_name = PRODUCTION_NAME

    @classmethod
    def setUpClass(cls):
        cls.fixture = Fixture()
        cls.addClassCleanup(cls.fixture.cleanup)
        cls.run_dir = os.path.join(cls.fixture.work, "production")
        os.makedirs(os.path.join(cls.run_dir, "temp"))
        cls.port = free_port()
        cls.http_port = free_port()
        with open(os.path.join(HOST, "nginx", "download-host.conf")) as site_file:
            site = production_config(site_file.read(), cls.port, cls.http_port, cls.fixture.certs,
                                     cls.fixture.root, HOST, cls.run_dir)
        with open(os.path.join(cls.run_dir, "site.conf"), "w") as out:
            out.write(site)
        user = "user root;\n" if os.geteuid() == 0 else ""
        temp = os.path.join(cls.run_dir, "temp")
        with open(os.path.join(cls.run_dir, "nginx.conf"), "w") as out:
            out.write(
                '%sworker_processes 1;\npid "%s/nginx.pid";\nerror_log "%s/error.log";\n'
                "events { worker_connections 64; }\n"
                'http {\n  client_body_temp_path "%s/body";\n  proxy_temp_path "%s/proxy";\n'
                '  fastcgi_temp_path "%s/fastcgi";\n  uwsgi_temp_path "%s/uwsgi";\n  scgi_temp_path "%s/scgi";\n'
                '  include "%s/site.conf";\n}\n'
                % (user, cls.run_dir, cls.run_dir, temp, temp, temp, temp, temp, cls.run_dir))
        cls.args = ["nginx", "-p", cls.run_dir, "-c", os.path.join(cls.run_dir, "nginx.conf"),
                    "-e", os.path.join(cls.run_dir, "error.log")]
        run(*cls.args, "-t", "-q")
        cls.addClassCleanup(subprocess.run, cls.args + ["-s", "stop"], capture_output=True, timeout=30)
        run(*cls.args)
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

    def test_other_host_names_get_no_certificate(self):
        context = self.fixture.context()
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as raw:
            with self.assertRaises(ssl.SSLError) as caught:
                context.wrap_socket(raw, server_hostname="other.example")
        self.assertIn("UNRECOGNIZED_NAME", str(caught.exception))

    def test_plain_http_only_redirects(self):
        for host in [PRODUCTION_NAME, "attacker.example"]:
            with self.subTest(host):
                connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=20)
                try:
                    connection.request("GET", "/download/latest.json?x=1", headers={"Host": host})
                    response = connection.getresponse()
                    body = response.read()
                finally:
                    connection.close()
                self.assertEqual(response.status, 301)
                self.assertEqual(response.getheader("Location"),
                                 "https://%s/download/latest.json?x=1" % PRODUCTION_NAME)
                self.assertNotIn(self.fixture.document, body)
                self.assertEqual(response.getheader("Server"), "nginx")


if __name__ == "__main__":
    if not nginx_available():
        print("SKIP: nginx or openssl is not installed (scripts/install-deps.sh installs them)")
        sys.exit(SKIP)
    unittest.main()
