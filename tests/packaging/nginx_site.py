"""nginx in the foreground, as a child process, with packaging/nginx-oculet.conf as its site.

The site is used as shipped but for the lines an admin changes: the hubs of its upstream, the
port it listens on and the cache's folder. Everything nginx writes (pid, logs, cache, temp
files) goes into a folder of the caller's; as root nginx would switch its workers to another
user, so the configuration names the caller's own user, and root and others run it alike.
"""

import grp
import os
import pwd
import re
import shutil
import socket
import subprocess
import time

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                    "nginx-oculet.conf")


def site_text(hubs, port, cache_dir, source=None):
    """The site with its upstream servers, listen lines and cache folder replaced."""
    with open(source or SITE) as f:
        text = f.read()
    upstream = re.search(r"upstream oculet-hubs \{.*?\n\}", text, re.S)
    if not upstream:
        raise ValueError("the site has no upstream oculet-hubs block")
    block = re.sub(r"(?m)^\s*#?\s*server \S+;\n", "", upstream.group(0))
    block = block.replace("{\n", "{\n" + "".join(f"    server {h};\n" for h in hubs), 1)
    text = text[:upstream.start()] + block + text[upstream.end():]
    text, listens = re.subn(r"(?m)^(\s*)listen \[::\]:80;\n", "", text)
    text, listens4 = re.subn(r"(?m)^(\s*)listen 80;", rf"\g<1>listen 127.0.0.1:{port};", text)
    text, caches = re.subn(r"proxy_cache_path \S+", f"proxy_cache_path {cache_dir}", text)
    if (listens, listens4, caches) != (1, 1, 1):
        raise ValueError("the site's listen or proxy_cache_path lines are not as expected")
    return text


def frame_of(tag):
    """A frame's ETag (quotes off) as (run, number): "RUN.N" from a hub, "N" (run None)."""
    run, _, number = tag.rpartition(".")
    return (run or None), int(number)


def newer(tag, than):
    """Whether the frame tagged tag is newer than the one tagged than, as a hub orders them:
    another run of the board (it restarted), or the same run and a higher number."""
    (run, number), (old_run, old_number) = frame_of(tag), frame_of(than)
    return run != old_run or number > old_number


def sbin(program):
    """A server program's path: Debian puts them in /usr/sbin, which a user's PATH may lack."""
    return shutil.which(program) or shutil.which(program, path="/usr/sbin:/sbin") or program


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx serving the site on 127.0.0.1:port in front of hubs ("ADDRESS:PORT" each);
    adjust, when given, changes the site's text further."""

    def __init__(self, folder, hubs, workers=1, connections=4096, adjust=None):
        self.folder = folder
        self.port = free_port()
        for sub in ("cache", "temp", "logs"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        site = os.path.join(folder, "site.conf")
        with open(site, "w") as f:
            text = site_text(hubs, self.port, os.path.join(folder, "cache"))
            f.write(adjust(text) if adjust else text)
        user = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        temp = os.path.join(folder, "temp")
        self.error_log = os.path.join(folder, "logs", "error.log")
        self.access_log = os.path.join(folder, "logs", "access.log")
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process on;
{f"user {user} {group};" if os.getuid() == 0 else ""}
worker_processes {workers};
worker_rlimit_nofile {connections * 3};
pid {folder}/nginx.pid;
error_log {self.error_log} info;
events {{ worker_connections {connections}; }}
http {{
    access_log {self.access_log} combined buffer=64k flush=1s;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    include {site};
}}
""")
        check = subprocess.run([sbin("nginx"), "-t", "-q", "-p", folder, "-e", self.error_log, "-c", conf],
                               capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError("nginx -t: " + check.stderr.strip())
        self.process = subprocess.Popen([sbin("nginx"), "-p", folder, "-e", self.error_log, "-c", conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("nginx did not start: " +
                                       self.process.stderr.read().decode(errors="replace"))
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()  # fast shutdown of master and workers
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
