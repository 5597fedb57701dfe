#!/usr/bin/env python3
"""A loopback stand-in for the EC2 instance-metadata service: the session-token handshake,
the identity document, the region, the IAM information and role credentials.

Prints "listening on 127.0.0.1:PORT" once it accepts connections. Modes:
  --no-token   PUT /latest/api/token answers 405 (an IMDSv1-only service)
  --require-token   every GET without a valid token answers 401 (IMDSv2 only)
  --hang       every request is read and never answered
  --swallow-put   PUT requests are read and never answered (as some proxies do); GETs work
"""
import argparse
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN = "fake-imds-token-0123456789"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--instance-id", default="i-0123456789abcdef0")
    ap.add_argument("--region", default="us-east-1")
    ap.add_argument("--document-region", default=None,
                    help="region inside the identity document (default: --region; '' leaves it out)")
    ap.add_argument("--instance-type", default="t3.micro")
    ap.add_argument("--account", default="123456789012")
    ap.add_argument("--role", default="")
    ap.add_argument("--access-key", default="")
    ap.add_argument("--secret-key", default="")
    ap.add_argument("--session-token", default="")
    ap.add_argument("--no-token", action="store_true")
    ap.add_argument("--require-token", action="store_true")
    ap.add_argument("--hang", action="store_true")
    ap.add_argument("--swallow-put", action="store_true")
    a = ap.parse_args()
    doc_region = a.region if a.document_region is None else a.document_region

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            sys.stderr.write("imds: %s %s token=%s\n" % (
                self.command, self.path,
                "yes" if self.headers.get("X-aws-ec2-metadata-token") else "no"))

        def reply(self, code, body, ctype="text/plain"):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_PUT(self):
            if a.hang or a.swallow_put:
                time.sleep(3600)
            if self.path != "/latest/api/token":
                return self.reply(404, "not found")
            if a.no_token:
                return self.reply(405, "method not allowed")
            if not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
                return self.reply(400, "missing ttl")
            return self.reply(200, TOKEN)

        def do_GET(self):
            if a.hang:
                time.sleep(3600)
            tok = self.headers.get("X-aws-ec2-metadata-token")
            if tok is not None and tok != TOKEN:
                return self.reply(401, "unauthorized")
            if a.require_token and tok != TOKEN:
                return self.reply(401, "unauthorized")
            p = self.path
            if p == "/latest/meta-data/instance-id":
                return self.reply(200, a.instance_id)
            if p == "/latest/meta-data/placement/region":
                return self.reply(200, a.region)
            if p == "/latest/dynamic/instance-identity/document":
                doc = {"accountId": a.account, "architecture": "x86_64",
                       "availabilityZone": a.region + "a", "imageId": "ami-0abcdef1234567890",
                       "instanceId": a.instance_id, "instanceType": a.instance_type,
                       "pendingTime": "2024-01-01T00:00:00Z", "privateIp": "10.0.0.1",
                       "version": "2017-09-30"}
                if doc_region:
                    doc["region"] = doc_region
                return self.reply(200, json.dumps(doc, indent=2), "application/json")
            if p == "/latest/meta-data/iam/info":
                if not a.role:
                    return self.reply(404, "not found")
                return self.reply(200, json.dumps({
                    "Code": "Success", "LastUpdated": "2024-01-01T00:00:00Z",
                    "InstanceProfileArn": "arn:aws:iam::%s:instance-profile/%s" % (a.account, a.role),
                    "InstanceProfileId": "AIPAEXAMPLE"}), "application/json")
            if p == "/latest/meta-data/iam/security-credentials/":
                if not a.role:
                    return self.reply(404, "not found")
                return self.reply(200, a.role)
            if a.role and p == "/latest/meta-data/iam/security-credentials/" + a.role:
                return self.reply(200, json.dumps({
                    "Code": "Success", "LastUpdated": "2024-01-01T00:00:00Z", "Type": "AWS-HMAC",
                    "AccessKeyId": a.access_key, "SecretAccessKey": a.secret_key,
                    "Token": a.session_token, "Expiration": "2099-01-01T00:00:00Z"}),
                    "application/json")
            return self.reply(404, "not found")

    srv = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    print("listening on 127.0.0.1:%d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
