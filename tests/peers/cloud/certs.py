"""The test CA and the server certificate of the stand-in, made with the openssl command.

In the state folder: ca.pem (the CA certificate the hub and the tests trust), server.pem (the
server certificate for DNS "localhost" and IP 127.0.0.1, signed by the CA) and server.key (its
key, mode 0600). Files that still verify are reused; otherwise all three are made afresh. The
CA's own key lives only in a temporary folder while the server certificate is signed, so
nothing on disk can sign another certificate the CA would vouch for.
"""

import os
import secrets
import shutil
import ssl
import subprocess
import tempfile

CA_FILE = "ca.pem"
CERT_FILE = "server.pem"
KEY_FILE = "server.key"

_CA_DAYS = 3650
_SERVER_DAYS = 397
_MIN_LEFT_SECONDS = 7 * 24 * 3600  # files expiring sooner are replaced

_CA_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
x509_extensions = ca_ext
[dn]
CN = tamblo cloud stand-in test CA
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

_SERVER_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = localhost
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class CertError(RuntimeError):
    pass


def _openssl(*args, cwd):
    proc = subprocess.run(["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        raise CertError(f"openssl {args[0]}: {proc.stderr.strip()}")
    return proc.stdout


def _serial():
    return "0x" + secrets.token_hex(16)


def _valid(state_dir):
    paths = [os.path.join(state_dir, n) for n in (CA_FILE, CERT_FILE, KEY_FILE)]
    if not all(os.path.isfile(p) for p in paths):
        return False
    ca, cert, key = paths
    try:
        _openssl("verify", "-CAfile", ca, "-purpose", "sslserver",
                 "-verify_hostname", "localhost", "-verify_ip", "127.0.0.1", cert,
                 cwd=state_dir)
        for pem in (ca, cert):
            _openssl("x509", "-noout", "-checkend", str(_MIN_LEFT_SECONDS), "-in", pem,
                     cwd=state_dir)
        ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER).load_cert_chain(cert, key)  # key fits cert
    except (CertError, ssl.SSLError, OSError, subprocess.SubprocessError):
        return False
    return True


def _make(state_dir):
    work = tempfile.mkdtemp(prefix=".certs.", dir=state_dir)
    try:
        for name, text in (("ca.cnf", _CA_CONFIG), ("server.cnf", _SERVER_CONFIG)):
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc"]
        _openssl("req", "-x509", "-config", "ca.cnf", *ec, "-keyout", "ca.key",
                 "-out", CA_FILE, "-days", str(_CA_DAYS), "-set_serial", _serial(), cwd=work)
        _openssl("req", "-new", "-config", "server.cnf", *ec, "-keyout", KEY_FILE,
                 "-out", "server.csr", cwd=work)
        _openssl("x509", "-req", "-in", "server.csr", "-CA", CA_FILE, "-CAkey", "ca.key",
                 "-set_serial", _serial(), "-days", str(_SERVER_DAYS),
                 "-extfile", "server.cnf", "-extensions", "server_ext", "-out", CERT_FILE,
                 cwd=work)
        os.chmod(os.path.join(work, KEY_FILE), 0o600)
        for name in (KEY_FILE, CERT_FILE, CA_FILE):
            os.replace(os.path.join(work, name), os.path.join(state_dir, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def ensure(state_dir):
    """(ca, cert, key) paths in state_dir, reusing valid files or making new ones."""
    if not _valid(state_dir):
        _make(state_dir)
        if not _valid(state_dir):
            raise CertError("the new certificates do not verify")
    return tuple(os.path.join(state_dir, n) for n in (CA_FILE, CERT_FILE, KEY_FILE))
