"""Puts a file into an S3 endpoint with boto3 and prints the stored object's ETag and
length as boto3 reads them back: independent of our own client.

usage: boto_put.py ENDPOINT BUCKET KEY FILE
"""
import sys

import boto3
from botocore.config import Config

endpoint, bucket, key, path = sys.argv[1:5]
s3 = boto3.client(
    "s3",
    endpoint_url=endpoint,
    aws_access_key_id="S3RVER",
    aws_secret_access_key="S3RVER",
    region_name="us-east-1",
    config=Config(s3={"addressing_style": "path"}),
)
with open(path, "rb") as f:
    s3.put_object(Bucket=bucket, Key=key, Body=f.read())
head = s3.head_object(Bucket=bucket, Key=key)
print(head["ETag"], head["ContentLength"])
