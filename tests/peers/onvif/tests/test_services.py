"""What the device and media services answer, read with the namespaces a strict client
checks: the identity, the service addresses, and the profiles with their stream addresses in
both media forms."""

from onvif.tests.support import IDENTITY, NS, PROFILES, CameraTestCase

MEDIA, MEDIA2 = "/onvif/media_service", "/onvif/media2_service"


class DeviceServiceTest(CameraTestCase):

    def test_device_information_is_the_identity_given(self):
        status, body = self.call("<tds:GetDeviceInformation/>")
        self.assertEqual(status, 200)
        got = [body.findtext(f".//tds:{n}", namespaces=NS) for n in
               ("Manufacturer", "Model", "FirmwareVersion", "SerialNumber", "HardwareId")]
        self.assertEqual(got, [IDENTITY.manufacturer, IDENTITY.model, IDENTITY.firmware,
                               IDENTITY.serial, IDENTITY.hardware])

    def test_capabilities_and_services_name_this_port(self):
        base = f"http://127.0.0.1:{self.camera.http_port}"
        cases = [("<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>",
                  {"Device": "/onvif/device_service", "Media": MEDIA}),
                 ("<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>",
                  {"Media": MEDIA})]
        for op, want in cases:
            with self.subTest(op=op):
                status, body = self.call(op, how="none")
                self.assertEqual(status, 200)
                caps = body.find(".//tds:Capabilities", NS)
                got = {c.tag.rpartition("}")[2]: c.findtext("tt:XAddr", namespaces=NS)
                       for c in caps}
                self.assertEqual(got, {k: base + v for k, v in want.items()})

        status, body = self.call("<tds:GetServices><tds:IncludeCapability>true"
                                 "</tds:IncludeCapability></tds:GetServices>", how="none")
        services = {s.findtext("tds:Namespace", namespaces=NS): s.findtext(
            "tds:XAddr", namespaces=NS) for s in body.iterfind(".//tds:Service", NS)}
        self.assertEqual(services, {NS["tds"]: base + "/onvif/device_service",
                                    NS["trt"]: base + MEDIA, NS["tr2"]: base + MEDIA2})

    def test_system_time_is_utc_now(self):
        status, body = self.call("<tds:GetSystemDateAndTime/>", how="none")
        self.assertEqual(status, 200)
        year = body.findtext(".//tt:UTCDateTime/tt:Date/tt:Year", namespaces=NS)
        self.assertGreaterEqual(int(year), 2024)

    def test_an_unknown_operation_or_body_is_a_fault(self):
        status, body = self.call("<tds:Reboot/>")
        self.assertEqual(status, 500)
        self.assertIn("ter:ActionNotSupported", self.fault_subcodes(body))
        status, _, raw = self.post("/onvif/device_service", b"not xml")
        self.assertEqual(status, 400)
        self.assertIn(b"ter:WellFormed", raw)
        self.assertEqual(self.post("/elsewhere", b"")[0], 404)


class MediaServiceTest(CameraTestCase):

    def test_profiles_in_both_forms(self):
        want = [(p.token, p.name, p.config_token, p.source_token, p.encoding,
                 str(p.width), str(p.height)) for p in PROFILES]
        forms = [
            (MEDIA, "<trt:GetProfiles/>", "trt:Profiles", "tt:Name",
             "tt:VideoSourceConfiguration", "tt:VideoEncoderConfiguration"),
            (MEDIA2, "<tr2:GetProfiles><tr2:Type>All</tr2:Type></tr2:GetProfiles>",
             "tr2:Profiles", "tr2:Name", "tr2:Configurations/tr2:VideoSource",
             "tr2:Configurations/tr2:VideoEncoder"),
        ]
        for path, op, elem, name, source, encoder in forms:
            with self.subTest(path=path):
                status, body = self.call(op, path, how="digest")
                self.assertEqual(status, 200)
                got = []
                for p in body.iterfind(f".//{elem}", NS):
                    src, enc = p.find(source, NS), p.find(encoder, NS)
                    got.append((p.get("token"), p.findtext(name, namespaces=NS),
                                src.get("token"), src.findtext("tt:SourceToken", namespaces=NS),
                                enc.findtext("tt:Encoding", namespaces=NS),
                                enc.findtext("tt:Resolution/tt:Width", namespaces=NS),
                                enc.findtext("tt:Resolution/tt:Height", namespaces=NS)))
                self.assertEqual(got, want)

    def test_stream_and_snapshot_addresses_in_both_forms(self):
        setup10 = ("<trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
                   "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>")
        for p in PROFILES:
            token = f"<trt:ProfileToken>{p.token}</trt:ProfileToken>"
            token2 = f"<tr2:ProfileToken>{p.token}</tr2:ProfileToken>"
            calls = [
                (MEDIA, f"<trt:GetStreamUri>{setup10}{token}</trt:GetStreamUri>",
                 ".//trt:MediaUri/tt:Uri", p.uri),
                (MEDIA2, f"<tr2:GetStreamUri><tr2:Protocol>RTSP</tr2:Protocol>{token2}"
                 "</tr2:GetStreamUri>", ".//tr2:Uri", p.uri),
                (MEDIA, f"<trt:GetSnapshotUri>{token}</trt:GetSnapshotUri>",
                 ".//trt:MediaUri/tt:Uri", p.snapshot),
                (MEDIA2, f"<tr2:GetSnapshotUri>{token2}</tr2:GetSnapshotUri>", ".//tr2:Uri",
                 p.snapshot),
            ]
            for path, op, where, want in calls:
                with self.subTest(profile=p.token, op=op):
                    status, body = self.call(op, path)
                    if want:
                        self.assertEqual(status, 200)
                        self.assertEqual(body.findtext(where, namespaces=NS), want)
                    else:  # no snapshots on this profile: a fault, as such cameras answer
                        self.assertEqual(status, 500)
                        self.assertIn("ter:ActionNotSupported", self.fault_subcodes(body))

    def test_an_unknown_profile_or_stream_setup_is_refused(self):
        cases = [
            ("<trt:GetStreamUri><trt:ProfileToken>nope</trt:ProfileToken></trt:GetStreamUri>",
             "ter:NoProfile"),
            ("<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Multicast</tt:Stream>"
             "</trt:StreamSetup><trt:ProfileToken>Profile_1</trt:ProfileToken>"
             "</trt:GetStreamUri>", "ter:InvalidStreamSetup"),
        ]
        for op, code in cases:
            with self.subTest(code=code):
                status, body = self.call(op, MEDIA)
                self.assertEqual(status, 400)
                self.assertIn(code, self.fault_subcodes(body))

    def test_video_sources_one_per_source(self):
        status, body = self.call("<trt:GetVideoSources/>", MEDIA)
        self.assertEqual(status, 200)
        got = [(v.get("token"), v.findtext("tt:Resolution/tt:Width", namespaces=NS))
               for v in body.iterfind(".//trt:VideoSources", NS)]
        self.assertEqual(got, [("VideoSource_1", "1920"), ("VideoSource_2", "1280")])
