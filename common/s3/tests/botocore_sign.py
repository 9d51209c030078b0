"""Signs requests with botocore's SigV4 signer, as an independent check of our own.

Reads a JSON list of requests on standard input and prints one Authorization value a line.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    for r in json.load(sys.stdin):
        now = datetime.datetime.fromtimestamp(r["time"], tz=datetime.timezone.utc).replace(tzinfo=None)
        botocore.auth.get_current_datetime = lambda now=now: now
        req = AWSRequest(method=r["method"], url=r["url"], data=r["body"].encode(), headers=r["headers"])
        creds = Credentials(r["key"], r["secret"], r.get("token"))
        botocore.auth.S3SigV4Auth(creds, "s3", r["region"]).add_auth(req)
        print(req.headers["Authorization"])


main()
