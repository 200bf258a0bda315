"""The scripted local HTTP server of tests/fixtures/http, started for a test module."""

import subprocess
import sys

from conftest import FIXTURES


class LocalServer:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, str(FIXTURES / "http" / "server.py")],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.port = int(line.split()[1])

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
