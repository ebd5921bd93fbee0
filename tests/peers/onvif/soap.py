"""SOAP 1.2 envelopes: the namespaces the camera speaks, reading a request's header and body,
and writing replies and faults.

Elements of requests are found by local name, as cameras do: clients differ in the prefixes
and, for a few types, the namespaces they use.
"""

import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "a": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "d": "http://schemas.xmlsoap.org/ws/2005/04/discovery",
    "dn": "http://www.onvif.org/ver10/network/wsdl",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tr2": "http://www.onvif.org/ver20/media/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "ter": "http://www.onvif.org/ver10/error",
    "wsse": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
    "wsu": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
}

CONTENT_TYPE = "application/soap+xml; charset=utf-8"


class BadEnvelope(Exception):
    """The bytes are not a SOAP envelope with a body."""


def local(tag):
    """The local name of an ElementTree tag ("{ns}name" or "name")."""
    return tag.rpartition("}")[2]


def child(elem, name):
    """The first child of elem with the local name, or None."""
    if elem is None:
        return None
    for c in elem:
        if local(c.tag) == name:
            return c
    return None


def find(elem, *names):
    """The element reached from elem through children of these local names, or None."""
    for name in names:
        elem = child(elem, name)
    return elem


def text(elem, *names):
    """The stripped text of find(elem, *names); "" when there is none."""
    found = find(elem, *names)
    return (found.text or "").strip() if found is not None else ""


def parse(data):
    """(header, body) of an envelope; header may be None. Raises BadEnvelope."""
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        raise BadEnvelope(f"not XML: {e}") from None
    if local(root.tag) != "Envelope":
        raise BadEnvelope(f"root element is {local(root.tag)}, not Envelope")
    body = child(root, "Body")
    if body is None:
        raise BadEnvelope("envelope without a Body")
    return child(root, "Header"), body


def esc(value):
    """value as XML character data or attribute text."""
    return escape(str(value), {'"': "&quot;"})


def envelope(body, header="", prefixes=None):
    """A whole envelope, declaring the namespaces of prefixes (default: all of NS)."""
    names = prefixes if prefixes is not None else NS.keys()
    decls = " ".join(f'xmlns:{p}="{NS[p]}"' for p in names)
    head = f"<s:Header>{header}</s:Header>" if header else ""
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<s:Envelope {decls}>{head}'
            f"<s:Body>{body}</s:Body></s:Envelope>").encode("utf-8")


def fault(code, subcodes, reason):
    """A fault envelope: code "Sender" or "Receiver", subcodes the ter: names from the outside
    in (e.g. ["InvalidArgVal", "NoProfile"])."""
    sub = ""
    for name in reversed(subcodes):
        sub = f"<s:Subcode><s:Value>ter:{name}</s:Value>{sub}</s:Subcode>"
    return envelope(f"<s:Fault><s:Code><s:Value>s:{code}</s:Value>{sub}</s:Code>"
                    f'<s:Reason><s:Text xml:lang="en">{esc(reason)}</s:Text></s:Reason>'
                    "</s:Fault>", prefixes=["s", "ter"])
