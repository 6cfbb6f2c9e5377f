"""Certificates made at run time with openssl, for TLS tests and benchmarks.

    pki = Pki(tmp_path)        # a CA, a server certificate it signed, and an unrelated CA
    StoreProcess(tls=pki)      # vesk-store serves https with pki.cert / pki.key
    settings = {"ca_file": pki.ca}

The server certificate names localhost, *.localhost, *.store.localhost, 127.0.0.1 and ::1.
Virtual-host tests use the endpoint store.localhost: a wildcard needs two labels after it
before curl accepts it, so "*.localhost" alone does not cover BUCKET.localhost."""

import os
import ssl
import subprocess

SERVER_NAMES = ["DNS:localhost", "DNS:*.localhost", "DNS:store.localhost",
                "DNS:*.store.localhost", "IP:127.0.0.1", "IP:::1"]


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pki:
    def __init__(self, directory, names=SERVER_NAMES):
        self.dir = os.path.join(str(directory), "pki")
        os.makedirs(self.dir, exist_ok=True)
        self.ca, self.wrong_ca = self._ca("ca"), self._ca("wrong-ca")
        self.cert, self.key = self._server(names)

    def path(self, name):
        return os.path.join(self.dir, name)

    def _ca(self, name):
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
                 "-subj", f"/CN=veskfs test {name}",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)
        return self.path(f"{name}.pem")

    def _server(self, names):
        with open(self.path("server.ext"), "w") as f:
            f.write(f"subjectAltName={','.join(names)}\n"
                    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost",
                 cwd=self.dir)
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", "server.ext",
                 "-out", "server.pem", cwd=self.dir)
        return self.path("server.pem"), self.path("server.key")

    def context(self):
        """A client context that trusts this CA only."""
        return ssl.create_default_context(cafile=self.ca)
