"""FTP server for the upload tests: anonymous, may write into ROOT, on
127.0.0.1:PORT; every command it receives is appended to LOG as one line.

    python3 ftp_server.py PORT ROOT LOG
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port, root, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class LoggingHandler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        with open(log, "a") as out:
            out.write(line + "\n")
        return super().pre_process_command(line, cmd, arg)


authorizer = DummyAuthorizer()
authorizer.add_anonymous(root, perm="elradfmwMT")
LoggingHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", port), LoggingHandler)
print("ready", flush=True)
server.serve_forever()
