"""Throwaway certificate authorities for the standard-token tests and
benchmarks, made with the openssl command alone (no code of this program):
a root, an intermediate, and time-stamping certificates good and bad.

    pki = Pki(folder)
    pki.root            # the root's certificate (PEM file)
    pki.tsa()           # a time-stamping key and chain that the program must accept
    pki.tsa(eku="timeStamping")   # ... one it must refuse (purpose not critical)
"""
import os
import subprocess

LIBFAKETIME_FOLDERS = ("/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/faketime")


def openssl(*args, cwd, when=None, stdin=None):
    """Runs the openssl command in `cwd`; with `when` ("2020-01-01 00:00:00")
    as if the clock read that time, to make certificates of another time."""
    cmd = ["openssl", *args]
    env = dict(os.environ)
    if when is not None:
        library = next((os.path.join(f, "libfaketime.so.1") for f in LIBFAKETIME_FOLDERS
                        if os.path.exists(os.path.join(f, "libfaketime.so.1"))), None)
        if library is None:
            cmd = ["faketime", "-f", when, *cmd]
        else:
            env.update(LD_PRELOAD=library, FAKETIME=when)
    return subprocess.run(cmd, cwd=cwd, env=env, input=stdin, check=True, capture_output=True).stdout


KEY_ALGORITHMS = {
    "p256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "p384": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"],
    "p521": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"],
    "rsa1024": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"],
    "rsa2048": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
    "ed25519": ["-algorithm", "ED25519"],
}


class Pki:
    """A root and an intermediate made on first use in `folder`."""

    def __init__(self, folder):
        self.folder = folder
        self._count = 0
        self.root_key = self.key("root", "p256")
        self.root = self._self_signed("root", self.root_key, "/O=Tessaline Test/CN=Test Root CA")
        self.intermediate_key = self.key("intermediate", "p256")
        self.intermediate = self._issue("intermediate", self.intermediate_key, "/O=Tessaline Test/CN=Test Issuing CA",
                                        self.root, self.root_key, ca=True)

    def _path(self, name):
        return os.path.join(self.folder, name)

    def key(self, name, algorithm="p256"):
        """A new PKCS#8 private key, owner-only as the program wants it."""
        path = self._path(name + ".key")
        openssl("genpkey", *KEY_ALGORITHMS[algorithm], "-out", path, cwd=self.folder)
        os.chmod(path, 0o600)
        return path

    def _self_signed(self, name, key, subject):
        path = self._path(name + ".pem")
        openssl("req", "-x509", "-new", "-key", key, "-subj", subject, "-days", "3650", "-out", path,
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                cwd=self.folder)
        return path

    def _issue(self, name, key, subject, issuer, issuer_key, ca=False, eku="critical,timeStamping", days=365,
               when=None):
        csr = self._path(name + ".csr")
        openssl("req", "-new", "-key", key, "-subj", subject, "-out", csr, cwd=self.folder)
        lines = ["[v3]"]
        if ca:
            lines += ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"]
        else:
            lines += ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature"]
            if eku:
                lines.append("extendedKeyUsage=" + eku)
        extensions = self._path(name + ".ext")
        with open(extensions, "w") as f:
            f.write("\n".join(lines) + "\n")
        path = self._path(name + ".pem")
        openssl("x509", "-req", "-in", csr, "-CA", issuer, "-CAkey", issuer_key, "-CAcreateserial",
                "-days", str(days), "-extfile", extensions, "-extensions", "v3", "-out", path,
                cwd=self.folder, when=when)
        return path

    def tsa(self, algorithm="p256", eku="critical,timeStamping", when=None, days=365, intermediate=True,
            key=None, name=None):
        """A time-stamping key and its chain file (the authority's certificate,
        then the intermediate when `intermediate`). `eku` is the extension's
        value or None for none; `when`/`days`: issued as at another time.
        `key`: the certificate is for this key, the key returned is a new one
        (a certificate that is not the key's)."""
        self._count += 1
        name = name or f"tsa{self._count}"
        own = self.key(name, algorithm)
        certified = key or own
        issuer, issuer_key = (self.intermediate, self.intermediate_key) if intermediate else (self.root, self.root_key)
        cert = self._issue(name, certified, f"/O=Tessaline Test/CN=Test TSA {self._count}", issuer, issuer_key,
                           eku=eku, days=days, when=when)
        chain = self._path(name + "-chain.pem")
        with open(chain, "wb") as out:
            for part in [cert] + ([self.intermediate] if intermediate else []):
                with open(part, "rb") as f:
                    out.write(f.read())
        return own, chain

    def other_root(self):
        """A root that issued none of this authority's certificates."""
        key = self.key("other-root", "p256")
        return self._self_signed("other-root", key, "/O=Elsewhere/CN=Another Root CA")

    def openssl_reply(self, query, key, chain, reply, serial_file=None, policy="1.2.3.4.1"):
        """`openssl ts -reply` answering `query` as an authority with `key` and
        `chain`: a token this program did not make."""
        serial_file = serial_file or self._path("openssl-tsa.serial")
        if not os.path.exists(serial_file):
            with open(serial_file, "w") as f:
                f.write("01\n")
        config = self._path("openssl-tsa.cnf")
        with open(config, "w") as f:
            f.write("[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\n"
                    f"serial = {serial_file}\nsigner_digest = sha256\ndefault_policy = {policy}\n"
                    "digests = sha256, sha384, sha512\naccuracy = secs:1\nordering = no\ntsa_name = yes\n"
                    "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n")
        openssl("ts", "-reply", "-config", config, "-queryfile", query, "-inkey", key, "-signer", chain,
                "-chain", chain, "-out", reply, cwd=self.folder)
        return reply
