"""A stand-in of the cloud for tests: the core and platform REST APIs over HTTPS on 127.0.0.1,
with a test CA made at start, scripted replies, a record of every request, and a plain-HTTP
administration API. See README.md."""
