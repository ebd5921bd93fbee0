"""Both authentications of the camera's SOAP services, with the digests computed in the test:
the right password is served, a wrong one refused as cameras refuse it."""

from onvif.tests.support import (NS, PASSWORD, TEXT_TYPE, USER, CameraTestCase, created_now,
                                 digest_header, request, username_token)

INFO = "<tds:GetDeviceInformation/>"
PATH = "/onvif/device_service"


class AuthModesTest(CameraTestCase):

    def test_each_mode_serves_its_kinds_and_refuses_the_rest(self):
        # (mode, how the client authenticates, password, expected status)
        cases = [
            ("ws-security", "ws-security", PASSWORD, 200),
            ("ws-security", "ws-security", "wrong", 400),
            ("ws-security", "digest", PASSWORD, 400),
            ("ws-security", "none", PASSWORD, 400),
            ("digest", "digest", PASSWORD, 200),
            ("digest", "digest", "wrong", 401),
            ("digest", "ws-security", PASSWORD, 401),
            ("digest", "none", PASSWORD, 401),
            ("either", "ws-security", PASSWORD, 200),
            ("either", "digest", PASSWORD, 200),
            ("either", "ws-security", "wrong", 400),
            ("either", "digest", "wrong", 401),
            ("either", "none", PASSWORD, 401),
        ]
        for mode, how, password, want in cases:
            with self.subTest(mode=mode, how=how, password=password):
                self.camera.auth.mode = mode
                status, body = self.call(INFO, how=how, password=password)
                self.assertEqual(status, want)
                if want == 200:
                    self.assertEqual(body.findtext(".//tds:Manufacturer", namespaces=NS),
                                     "Acme Optics")
                else:
                    self.assertIn("ter:NotAuthorized", self.fault_subcodes(body))
                    self.assertIsNone(body.find(".//tds:Manufacturer", NS))

    def test_both_kinds_at_once_as_a_client_in_mode_both_sends_them(self):
        # Every request carries the token and answers the challenge: served in every mode.
        for mode in ("ws-security", "digest", "either"):
            with self.subTest(mode=mode):
                self.camera.auth.mode = mode
                body = request(INFO, username_token(USER, PASSWORD))
                status, res, _ = self.post(PATH, body)
                if status == 401:
                    auth = digest_header(USER, PASSWORD, "POST", PATH,
                                         res.getheader("WWW-Authenticate"))
                    body = request(INFO, username_token(USER, PASSWORD))
                    status, res, _ = self.post(PATH, body, {"Authorization": auth})
                self.assertEqual(status, 200)

    def test_a_few_operations_need_no_credentials(self):
        self.camera.auth.mode = "ws-security"
        for op in ("<tds:GetSystemDateAndTime/>", "<tds:GetCapabilities/>",
                   "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability>"
                   "</tds:GetServices>"):
            with self.subTest(op=op):
                status, _ = self.call(op, how="none")
                self.assertEqual(status, 200)
        status, _ = self.call("<trt:GetProfiles/>", "/onvif/media_service", how="none")
        self.assertEqual(status, 400)


class UsernameTokenTest(CameraTestCase):
    auth_mode = "ws-security"

    def status_of(self, header):
        return self.post(PATH, request(INFO, header))[0]

    def test_token_checks(self):
        token = username_token(USER, PASSWORD)
        cases = [
            ("right", username_token(USER, PASSWORD), 200),
            ("other user", username_token("someone", PASSWORD), 400),
            ("created 10 minutes ago", username_token(USER, PASSWORD, created_now(-600)), 400),
            ("created 10 minutes ahead", username_token(USER, PASSWORD, created_now(600)), 400),
            ("created a minute ago", username_token(USER, PASSWORD, created_now(-60)), 200),
            ("created without a zone",
             username_token(USER, PASSWORD, created_now().rstrip("Z")), 400),
            ("password in the clear", username_token(USER, PASSWORD, kind=TEXT_TYPE), 400),
            ("no nonce", username_token(USER, PASSWORD, send_nonce=False), 400),
            ("a token", token, 200),
            ("the same token again, as clients send it", token, 200),
        ]
        for what, header, want in cases:
            with self.subTest(what):
                self.assertEqual(self.status_of(header), want)

    def test_a_digest_over_another_created_than_sent_is_refused(self):
        signed = created_now(-5)
        token = username_token(USER, PASSWORD, signed)
        self.assertEqual(self.status_of(token.replace(signed, created_now())), 400)


class HttpDigestTest(CameraTestCase):
    auth_mode = "digest"

    def challenge(self):
        status, res, _ = self.post(PATH, request(INFO))
        self.assertEqual(status, 401)
        value = res.getheader("WWW-Authenticate")
        for part in ('qop="auth"', "algorithm=MD5", 'realm="'):
            self.assertIn(part, value)
        return value

    def test_digest_checks(self):
        ch = self.challenge()
        other = self.challenge()
        cases = [
            ("right", digest_header(USER, PASSWORD, "POST", PATH, ch, nc=1), 200),
            ("next nc of the same nonce", digest_header(USER, PASSWORD, "POST", PATH, ch, 2),
             200),
            ("an nc used before", digest_header(USER, PASSWORD, "POST", PATH, ch, nc=2), 401),
            ("another path than requested",
             digest_header(USER, PASSWORD, "POST", "/onvif/media_service", other), 401),
            ("another method", digest_header(USER, PASSWORD, "GET", PATH, other), 401),
            ("a nonce never issued",
             digest_header(USER, PASSWORD, "POST", PATH, ch.replace(
                 ch.split('nonce="')[1].split('"')[0], "0" * 32)), 401),
            ("other user", digest_header("someone", PASSWORD, "POST", PATH, other), 401),
            ("first use of the second nonce",
             digest_header(USER, PASSWORD, "POST", PATH, other), 200),
        ]
        for what, auth, want in cases:
            with self.subTest(what):
                status, res, _ = self.post(PATH, request(INFO), {"Authorization": auth})
                self.assertEqual(status, want)
                if want == 401:
                    self.assertTrue(res.getheader("WWW-Authenticate").startswith("Digest "))

    def test_a_nonce_past_its_lifetime_is_answered_stale(self):
        clock = [1000.0]
        self.camera.auth._now = lambda: clock[0]
        ch = self.challenge()
        clock[0] += 301
        auth = digest_header(USER, PASSWORD, "POST", PATH, ch)
        status, res, _ = self.post(PATH, request(INFO), {"Authorization": auth})
        self.assertEqual(status, 401)
        self.assertIn("stale=true", res.getheader("WWW-Authenticate"))
