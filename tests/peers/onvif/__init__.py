"""A stand-in of an ONVIF camera for tests: a WS-Discovery responder and the device and media
SOAP services on 127.0.0.1, with WS-Security and HTTP Digest authentication and a control to go
offline. See README.md."""
