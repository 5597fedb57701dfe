#!/usr/bin/env python3
"""A local stand-in for the Google peers of the agent, on loopback only:

- the OAuth token endpoint (POST /token): JWT-bearer grants, whose RS256 signature is checked
  with the service account's public key through the openssl command, and refresh-token grants;
- the Compute Engine metadata server (/computeMetadata/v1/..., and / as the probe), which
  insists on the Metadata-Flavor header and answers with it;
- Cloud Monitoring v3 (GET /v3/projects/P/metricDescriptors and .../timeSeries) with bearer
  tokens, paging, the filters the agent sends and intervals.

Control requests under /_fake/ (never sent by the agent):
  POST /_fake/state     merges a JSON object into the state (see STATE below)
  POST /_fake/fail      {"prefix": "/v3/", "status": 429, "body": "...", "times": 1,
                         "truncate": false, "hang_s": 0} queues a misbehaving answer
  GET  /_fake/requests  every request so far: method, path, query, selected headers, form

Usage: fake_google.py [--pubkey PEM] [--client-email E]; prints the port on standard output.
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {
    "project_id": "fake-project",
    "instance_name": "fake-instance",
    "metadata_token": "ya29.metadata",
    "token_lifetime": 3600,
    "page_size": 2,
    "descriptors": [],  # metricDescriptors as the service lists them
    "series": [],  # timeSeries objects with all their points
    "user_refresh_token": "refresh-1",
    "user_client_secret": "user-secret",
    "hang_metadata_s": 0,
}
TOKENS = {}  # access token -> expiry (Unix seconds)
REQUESTS = []
FAILS = []
ARGS = None


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def verify_jwt(jwt, audience):
    """Checks an RS256 JWT with the openssl command; returns the claims or an error text."""
    parts = jwt.split(".")
    if len(parts) != 3:
        return None, "malformed JWT"
    try:
        header = json.loads(b64url_decode(parts[0]))
        claims = json.loads(b64url_decode(parts[1]))
        sig = b64url_decode(parts[2])
    except Exception:  # noqa: BLE001 - any decoding failure is a bad JWT
        return None, "undecodable JWT"
    if header.get("alg") != "RS256":
        return None, "alg is not RS256"
    with tempfile.TemporaryDirectory() as d:
        data_path, sig_path = os.path.join(d, "data"), os.path.join(d, "sig")
        with open(data_path, "wb") as f:
            f.write((parts[0] + "." + parts[1]).encode())
        with open(sig_path, "wb") as f:
            f.write(sig)
        r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", ARGS.pubkey, "-signature",
                            sig_path, data_path], capture_output=True, check=False)
    if r.returncode != 0:
        return None, "Invalid JWT Signature."
    if claims.get("aud") != audience:
        return None, "wrong audience"
    if ARGS.client_email and claims.get("iss") != ARGS.client_email:
        return None, "wrong issuer"
    if claims.get("exp", 0) - claims.get("iat", 0) != 3600:
        return None, "lifetime is not one hour"
    if claims.get("exp", 0) < time.time():
        return None, "Invalid JWT: Token must be a short-lived token and in a reasonable timeframe"
    if "monitoring" not in claims.get("scope", ""):
        return None, "no monitoring scope"
    return claims, None


def page(items, query):
    size = int(STATE["page_size"])
    start = int(query.get("pageToken", ["0"])[0] or 0)
    chunk = items[start:start + size]
    nxt = str(start + size) if start + size < len(items) else ""
    return chunk, nxt


def parse_filter(text):
    """Parses 'a=b AND c=starts_with("d")' into [(key, op, value)]."""
    out = []
    for term in text.split(" AND "):
        key, _, value = term.partition("=")
        if value.startswith("starts_with(") and value.endswith(")"):
            out.append((key, "prefix", json.loads(value[len("starts_with("):-1])))
        else:
            out.append((key, "eq", json.loads(value)))
    return out


def series_matches(s, terms):
    for key, op, value in terms:
        if key == "metric.type":
            have = s["metric"]["type"]
        elif key.startswith("metric.labels."):
            have = s["metric"].get("labels", {}).get(key[len("metric.labels."):])
        elif key == "resource.type":
            have = s["resource"]["type"]
        elif key.startswith("resource.labels."):
            have = s["resource"].get("labels", {}).get(key[len("resource.labels."):])
        else:
            return False
        if (op == "eq" and have != value) or (op == "prefix" and not str(have).startswith(value)):
            return False
    return True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet
        pass

    def send_json(self, status, obj, headers=None):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def send_text(self, status, text, headers=None):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def google_error(self, status, word, message):
        self.send_json(status, {"error": {"code": status, "message": message, "status": word}})

    def record(self, form=None):
        url = urllib.parse.urlsplit(self.path)
        with LOCK:
            REQUESTS.append({
                "method": self.command, "path": url.path,
                "query": urllib.parse.parse_qs(url.query),
                "authorization": self.headers.get("Authorization", ""),
                "metadata_flavor": self.headers.get("Metadata-Flavor", ""),
                "form": form or {}})

    def injected(self, path):
        with LOCK:
            for f in FAILS:
                if path.startswith(f["prefix"]) and f["times"] != 0:
                    f["times"] -= 1
                    return dict(f)
        return None

    def misbehave(self, f):
        if f.get("hang_s"):
            time.sleep(f["hang_s"])
        body = f.get("body", "").encode()
        self.send_response(f.get("status", 200))
        self.send_header("Content-Type", "application/json")
        if f.get("truncate"):
            self.send_header("Content-Length", str(len(body) + 100))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        body = self.read_body()
        if path == "/_fake/state":
            with LOCK:
                STATE.update(json.loads(body))
            return self.send_json(200, {})
        if path == "/_fake/fail":
            f = json.loads(body)
            f.setdefault("times", 1)
            with LOCK:
                FAILS.append(f)
            return self.send_json(200, {})
        if path == "/token":
            form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode()).items()}
            self.record(form)
            f = self.injected(path)
            if f:
                return self.misbehave(f)
            return self.token(form)
        self.record()
        self.send_json(404, {"error": "no such path"})

    def token(self, form):
        grant = form.get("grant_type")
        if grant == "urn:ietf:params:oauth:grant-type:jwt-bearer":
            audience = "http://127.0.0.1:%d/token" % self.server.server_port
            _, err = verify_jwt(form.get("assertion", ""), audience)
            if err:
                return self.send_json(400, {"error": "invalid_grant", "error_description": err})
        elif grant == "refresh_token":
            if (form.get("refresh_token") != STATE["user_refresh_token"]
                    or form.get("client_secret") != STATE["user_client_secret"]):
                return self.send_json(400, {"error": "invalid_grant",
                                            "error_description": "Bad Request"})
        else:
            return self.send_json(400, {"error": "unsupported_grant_type"})
        return self.send_json(200, self.issue())

    def issue(self):
        with LOCK:
            tok = "ya29.fake-%d" % (len(TOKENS) + 1)
            TOKENS[tok] = time.time() + int(STATE["token_lifetime"])
            return {"access_token": tok, "expires_in": int(STATE["token_lifetime"]),
                    "token_type": "Bearer"}

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        if path == "/_fake/requests":
            with LOCK:
                return self.send_json(200, REQUESTS)
        self.record()
        f = self.injected(path)
        if f:
            return self.misbehave(f)
        if path == "/" or path.startswith("/computeMetadata/"):
            return self.metadata(path)
        if path.startswith("/v3/projects/"):
            return self.monitoring(path, query)
        self.send_json(404, {"error": "no such path"})

    def metadata(self, path):
        if STATE["hang_metadata_s"]:
            time.sleep(STATE["hang_metadata_s"])
        if self.headers.get("Metadata-Flavor") != "Google":
            return self.send_text(403, "Missing Metadata-Flavor:Google header.")
        flavor = {"Metadata-Flavor": "Google"}
        answers = {
            "/": "computeMetadata/\n",
            "/computeMetadata/v1/project/project-id": STATE["project_id"],
            "/computeMetadata/v1/instance/name": STATE["instance_name"],
        }
        if path == "/computeMetadata/v1/instance/service-accounts/default/token":
            with LOCK:
                TOKENS[STATE["metadata_token"]] = time.time() + int(STATE["token_lifetime"])
            return self.send_json(200, {"access_token": STATE["metadata_token"],
                                        "expires_in": int(STATE["token_lifetime"]),
                                        "token_type": "Bearer"}, flavor)
        if path in answers:
            return self.send_text(200, answers[path], flavor)
        return self.send_text(404, "not found", flavor)

    def monitoring(self, path, query):
        auth = self.headers.get("Authorization", "")
        tok = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with LOCK:
            expiry = TOKENS.get(tok)
        if expiry is None or expiry < time.time():
            return self.google_error(401, "UNAUTHENTICATED",
                                     "Request had invalid authentication credentials.")
        parts = path.split("/")  # "", v3, projects, P, what
        if len(parts) != 5:
            return self.google_error(404, "NOT_FOUND", "unknown method")
        project, what = parts[3], parts[4]
        if project != STATE["project_id"]:
            return self.google_error(403, "PERMISSION_DENIED",
                                     "Permission monitoring.timeSeries.list denied")
        try:
            terms = parse_filter(query.get("filter", [""])[0])
        except Exception:  # noqa: BLE001
            return self.google_error(400, "INVALID_ARGUMENT", "bad filter")
        if what == "metricDescriptors":
            items = [d for d in STATE["descriptors"]
                     if all(k == "metric.type" and (d["type"].startswith(v) if op == "prefix"
                                                    else d["type"] == v)
                            for k, op, v in terms)]
            chunk, nxt = page(items, query)
            out = {"metricDescriptors": chunk}
            if nxt:
                out["nextPageToken"] = nxt
            return self.send_json(200, out)
        if what == "timeSeries":
            start = query.get("interval.startTime", [""])[0]
            end = query.get("interval.endTime", [""])[0]
            if not end:
                return self.google_error(400, "INVALID_ARGUMENT", "interval.endTime is required")
            if start and start > end:  # both RFC 3339 in UTC with the same form
                return self.google_error(400, "INVALID_ARGUMENT",
                                         "The start time must be before the end time.")
            wanted = [s for s in STATE["series"] if series_matches(s, terms)]
            if not wanted and any(k == "metric.type" for k, _, _ in terms):
                known = any(d["type"] == v for k, _, v in terms if k == "metric.type"
                            for d in STATE["descriptors"])
                if not known:
                    return self.google_error(404, "NOT_FOUND", "Cannot find metric(s)")
            out_series = []
            for s in wanted:
                pts = [p for p in s["points"]
                       if start <= p["interval"]["endTime"] <= end]
                if pts:
                    c = dict(s)
                    c["points"] = sorted(pts, key=lambda p: p["interval"]["endTime"],
                                         reverse=True)
                    out_series.append(c)
            chunk, nxt = page(out_series, query)
            out = {"timeSeries": chunk} if chunk else {}
            if nxt:
                out["nextPageToken"] = nxt
            return self.send_json(200, out)
        return self.google_error(404, "NOT_FOUND", "unknown method")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--pubkey", default="")
    p.add_argument("--client-email", default="")
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
