"""The device service and the media services (both the ver10 and the ver20 forms) of the
camera: one function per operation, each given the camera's settings and the operation's
element and returning the body of the reply (or raising Fault).

    /onvif/device_service   device management (tds)
    /onvif/media_service    media ver10 (trt)
    /onvif/media2_service   media ver20 (tr2)
"""

import datetime
from dataclasses import dataclass, field

from . import soap
from .soap import esc

PATHS = {"device": "/onvif/device_service", "media": "/onvif/media_service",
         "media2": "/onvif/media2_service"}
NAMESPACES = {"device": "tds", "media": "trt", "media2": "tr2"}
# Operations answered without credentials, as cameras' default access policy has them.
PRE_AUTH = ("GetSystemDateAndTime", "GetCapabilities", "GetServices")


class Fault(Exception):
    def __init__(self, code, subcodes, reason):
        super().__init__(reason)
        self.code, self.subcodes, self.reason = code, subcodes, reason


@dataclass
class Profile:
    name: str
    width: int
    height: int
    encoding: str  # "H264", "H265", "JPEG", ...
    uri: str  # what GetStreamUri reports
    snapshot: str = ""  # what GetSnapshotUri reports; "": it answers a fault
    source: str = "1"  # the video source; profiles sharing one are channels of one camera input
    token: str = ""
    fps: int = 25

    @property
    def source_token(self):
        return f"VideoSource_{self.source}"

    @property
    def config_token(self):
        return f"VideoSourceConfig_{self.source}"


@dataclass
class Identity:
    manufacturer: str = "Tamblo Test"
    model: str = "TC-100"
    firmware: str = "1.0.0"
    serial: str = "SN000001"
    hardware: str = "HW-1"


@dataclass
class Settings:
    identity: Identity
    profiles: list
    base: str = ""  # "http://127.0.0.1:port", set once the port is known
    clock: object = field(default=lambda: datetime.datetime.now(datetime.timezone.utc))

    def xaddr(self, service):
        return self.base + PATHS[service]

    def profile(self, token):
        for p in self.profiles:
            if p.token == token:
                return p
        raise Fault("Sender", ["InvalidArgVal", "NoProfile"], "the profile does not exist")

    def sources(self):
        """The video sources in order of first use: (token, first profile using it)."""
        seen = {}
        for p in self.profiles:
            seen.setdefault(p.source, p)
        return list(seen.values())


# Device management.

def get_device_information(s, _op):
    i = s.identity
    return (f"<tds:GetDeviceInformationResponse><tds:Manufacturer>{esc(i.manufacturer)}"
            f"</tds:Manufacturer><tds:Model>{esc(i.model)}</tds:Model><tds:FirmwareVersion>"
            f"{esc(i.firmware)}</tds:FirmwareVersion><tds:SerialNumber>{esc(i.serial)}"
            f"</tds:SerialNumber><tds:HardwareId>{esc(i.hardware)}</tds:HardwareId>"
            "</tds:GetDeviceInformationResponse>")


def get_system_date_and_time(s, _op):
    now = s.clock()

    def when(t):
        return (f"<tt:Time><tt:Hour>{t.hour}</tt:Hour><tt:Minute>{t.minute}</tt:Minute>"
                f"<tt:Second>{t.second}</tt:Second></tt:Time><tt:Date><tt:Year>{t.year}"
                f"</tt:Year><tt:Month>{t.month}</tt:Month><tt:Day>{t.day}</tt:Day></tt:Date>")

    return ("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
            "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false"
            "</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>"
            f"<tt:UTCDateTime>{when(now)}</tt:UTCDateTime>"
            f"<tt:LocalDateTime>{when(now)}</tt:LocalDateTime>"
            "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>")


def get_capabilities(s, op):
    categories = {c.text.strip() for c in op if soap.local(c.tag) == "Category" and c.text}
    want = (lambda name: not categories or "All" in categories or name in categories)
    parts = []
    if want("Device"):
        parts.append(f"<tt:Device><tt:XAddr>{esc(s.xaddr('device'))}</tt:XAddr>"
                     "<tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve>"
                     "<tt:DiscoveryBye>true</tt:DiscoveryBye><tt:RemoteDiscovery>false"
                     "</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
                     "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false"
                     "</tt:FirmwareUpgrade><tt:SupportedVersions><tt:Major>2</tt:Major>"
                     "<tt:Minor>60</tt:Minor></tt:SupportedVersions></tt:System></tt:Device>")
    if want("Media"):
        parts.append(f"<tt:Media><tt:XAddr>{esc(s.xaddr('media'))}</tt:XAddr>"
                     "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
                     "<tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
                     "</tt:StreamingCapabilities></tt:Media>")
    if not parts:
        raise Fault("Receiver", ["ActionNotSupported", "NoSuchService"],
                    "the camera has no such capability")
    return ("<tds:GetCapabilitiesResponse><tds:Capabilities>" + "".join(parts) +
            "</tds:Capabilities></tds:GetCapabilitiesResponse>")


def get_services(s, op):
    with_caps = soap.text(op, "IncludeCapability").lower() == "true"
    caps = {
        "device": ('<tds:Capabilities><tds:Capabilities><tds:Network ZeroConfiguration="false"/>'
                   '<tds:Security UsernameToken="true" HttpDigest="true"/>'
                   "</tds:Capabilities></tds:Capabilities>"),
        "media": ('<tds:Capabilities><trt:Capabilities SnapshotUri="true" Rotation="false">'
                  '<trt:ProfileCapabilities MaximumNumberOfProfiles="'
                  f'{len(s.profiles)}"/><trt:StreamingCapabilities RTP_TCP="true" '
                  'RTP_RTSP_TCP="true"/></trt:Capabilities></tds:Capabilities>'),
        "media2": ('<tds:Capabilities><tr2:Capabilities SnapshotUri="true" Rotation="false">'
                   '<tr2:ProfileCapabilities MaximumNumberOfProfiles="'
                   f'{len(s.profiles)}"/><tr2:StreamingCapabilities RTSPStreaming="true"/>'
                   "</tr2:Capabilities></tds:Capabilities>"),
    }
    major_minor = {"device": (2, 60), "media": (2, 60), "media2": (2, 60)}
    out = []
    for name, prefix in NAMESPACES.items():
        major, minor = major_minor[name]
        out.append(f"<tds:Service><tds:Namespace>{soap.NS[prefix]}</tds:Namespace>"
                   f"<tds:XAddr>{esc(s.xaddr(name))}</tds:XAddr>"
                   f"{caps[name] if with_caps else ''}<tds:Version><tt:Major>{major}</tt:Major>"
                   f"<tt:Minor>{minor}</tt:Minor></tds:Version></tds:Service>")
    return "<tds:GetServicesResponse>" + "".join(out) + "</tds:GetServicesResponse>"


# Media ver10.

def _source_config(p, element):
    return (f'<{element} token="{esc(p.config_token)}">'
            f"<tt:Name>{esc(p.config_token)}</tt:Name><tt:UseCount>1</tt:UseCount>"
            f"<tt:SourceToken>{esc(p.source_token)}</tt:SourceToken>"
            f'<tt:Bounds x="0" y="0" width="{p.width}" height="{p.height}"/>'
            f"</{element}>")


def _profile10(p, element="trt:Profiles"):
    gov = (f"<tt:H264><tt:GovLength>{p.fps}</tt:GovLength><tt:H264Profile>Main"
           "</tt:H264Profile></tt:H264>" if p.encoding == "H264" else "")
    encoder = (f'<tt:VideoEncoderConfiguration token="VideoEncoder_{esc(p.token)}">'
               f"<tt:Name>VideoEncoder_{esc(p.token)}</tt:Name><tt:UseCount>1</tt:UseCount>"
               f"<tt:Encoding>{esc(p.encoding)}</tt:Encoding><tt:Resolution><tt:Width>"
               f"{p.width}</tt:Width><tt:Height>{p.height}</tt:Height></tt:Resolution>"
               "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>"
               f"{p.fps}</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>"
               "<tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl>" + gov +
               "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0"
               "</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port><tt:TTL>0</tt:TTL>"
               "<tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
               "<tt:SessionTimeout>PT60S</tt:SessionTimeout></tt:VideoEncoderConfiguration>")
    return (f'<{element} token="{esc(p.token)}" fixed="true"><tt:Name>{esc(p.name)}'
            f"</tt:Name>{_source_config(p, 'tt:VideoSourceConfiguration')}{encoder}</{element}>")


def _media_uri(uri, prefix="trt"):
    return (f"<{prefix}:MediaUri><tt:Uri>{esc(uri)}</tt:Uri><tt:InvalidAfterConnect>false"
            "</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
            f"<tt:Timeout>PT0S</tt:Timeout></{prefix}:MediaUri>")


def _snapshot_of(s, token):
    p = s.profile(token)
    if not p.snapshot:
        raise Fault("Receiver", ["ActionNotSupported", "SnapshotUriNotSupported"],
                    "the camera takes no snapshots")
    return p.snapshot


def get_profiles(s, _op):
    return ("<trt:GetProfilesResponse>" + "".join(_profile10(p) for p in s.profiles) +
            "</trt:GetProfilesResponse>")


def get_profile(s, op):
    p = s.profile(soap.text(op, "ProfileToken"))
    return f"<trt:GetProfileResponse>{_profile10(p, 'trt:Profile')}</trt:GetProfileResponse>"


def _check_setup(op, stream_path, protocol_path):
    stream = soap.text(op, *stream_path)
    protocol = soap.text(op, *protocol_path)
    if stream not in ("", "RTP-Unicast") or protocol not in ("", "RTSP", "UDP", "TCP"):
        raise Fault("Sender", ["InvalidArgVal", "InvalidStreamSetup"],
                    "only RTP unicast over RTSP is offered")


def get_stream_uri(s, op):
    _check_setup(op, ("StreamSetup", "Stream"), ("StreamSetup", "Transport", "Protocol"))
    p = s.profile(soap.text(op, "ProfileToken"))
    return f"<trt:GetStreamUriResponse>{_media_uri(p.uri)}</trt:GetStreamUriResponse>"


def get_snapshot_uri(s, op):
    uri = _snapshot_of(s, soap.text(op, "ProfileToken"))
    return f"<trt:GetSnapshotUriResponse>{_media_uri(uri)}</trt:GetSnapshotUriResponse>"


def get_video_sources(s, _op):
    out = []
    for p in s.sources():
        out.append(f'<trt:VideoSources token="{esc(p.source_token)}"><tt:Framerate>{p.fps}'
                   f"</tt:Framerate><tt:Resolution><tt:Width>{p.width}</tt:Width><tt:Height>"
                   f"{p.height}</tt:Height></tt:Resolution></trt:VideoSources>")
    return "<trt:GetVideoSourcesResponse>" + "".join(out) + "</trt:GetVideoSourcesResponse>"


# Media ver20.

def _profile20(p):
    encoder = (f'<tr2:VideoEncoder token="VideoEncoder_{esc(p.token)}" GovLength="{p.fps}" '
               f'Profile="Main"><tt:Name>VideoEncoder_{esc(p.token)}</tt:Name>'
               f"<tt:UseCount>1</tt:UseCount><tt:Encoding>{esc(p.encoding)}</tt:Encoding>"
               f"<tt:Resolution><tt:Width>{p.width}</tt:Width><tt:Height>{p.height}"
               "</tt:Height></tt:Resolution><tt:RateControl ConstantBitRate=\"false\">"
               f"<tt:FrameRateLimit>{p.fps}</tt:FrameRateLimit><tt:BitrateLimit>4096"
               "</tt:BitrateLimit></tt:RateControl><tt:Quality>5</tt:Quality>"
               "</tr2:VideoEncoder>")
    return (f'<tr2:Profiles token="{esc(p.token)}" fixed="true"><tr2:Name>{esc(p.name)}'
            f"</tr2:Name><tr2:Configurations>"
            f"{_source_config(p, 'tr2:VideoSource')}"
            f"{encoder}</tr2:Configurations></tr2:Profiles>")


def get_profiles2(s, op):
    token = soap.text(op, "Token")
    chosen = [s.profile(token)] if token else s.profiles
    return ("<tr2:GetProfilesResponse>" + "".join(_profile20(p) for p in chosen) +
            "</tr2:GetProfilesResponse>")


def get_stream_uri2(s, op):
    if soap.text(op, "Protocol") not in ("", "RTSP", "RtspUnicast", "RTSPUnicast"):
        raise Fault("Sender", ["InvalidArgVal", "InvalidStreamSetup"],
                    "only RTSP unicast is offered")
    p = s.profile(soap.text(op, "ProfileToken"))
    return f"<tr2:GetStreamUriResponse><tr2:Uri>{esc(p.uri)}</tr2:Uri></tr2:GetStreamUriResponse>"


def get_snapshot_uri2(s, op):
    uri = _snapshot_of(s, soap.text(op, "ProfileToken"))
    return f"<tr2:GetSnapshotUriResponse><tr2:Uri>{esc(uri)}</tr2:Uri></tr2:GetSnapshotUriResponse>"


OPERATIONS = {
    "device": {"GetDeviceInformation": get_device_information,
               "GetSystemDateAndTime": get_system_date_and_time,
               "GetCapabilities": get_capabilities, "GetServices": get_services},
    "media": {"GetProfiles": get_profiles, "GetProfile": get_profile,
              "GetStreamUri": get_stream_uri, "GetSnapshotUri": get_snapshot_uri,
              "GetVideoSources": get_video_sources},
    "media2": {"GetProfiles": get_profiles2, "GetStreamUri": get_stream_uri2,
               "GetSnapshotUri": get_snapshot_uri2},
}
# Clients that send everything to the device service's address are still answered.
OPERATIONS["device"].update({k: v for k, v in OPERATIONS["media"].items()
                             if k not in OPERATIONS["device"]})
