"""Tests of the accounts module: sign-in, tokens, the bearer routes and the administration of
accounts. Run from tests/peers (see test_cloud.py)."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
import unittest.mock
import urllib.parse

from cloud.tests.support import CloudApiTestCase


class AccountsTest(CloudApiTestCase):
    def test_demo_account_signs_in_and_reads_its_profile_and_config(self):
        self.assertEqual(self.demo["email"], "demo@example.com")
        self.assertTrue(self.demo["password"])
        self.assertEqual(self.cloud.notices, [
            f"demo account e-mail demo@example.com password {self.demo['password']} "
            f"user ID {self.demo['userId']}"])
        pair = self.sign_in()
        self.assertEqual(sorted(pair), ["accessToken", "email", "refreshToken"])
        self.assertEqual(pair["email"], self.demo["email"])
        self.assertNotEqual(pair["accessToken"], pair["refreshToken"])
        # Each sign-in gets a pair of its own.
        self.assertNotEqual(self.sign_in()["accessToken"], pair["accessToken"])

        status, profile, _ = self.call("GET", "/api/users/profile", token=pair["accessToken"])
        self.assertEqual(status, 200)
        self.assertEqual((profile["id"], profile["email"], profile["name"]),
                         (self.demo["userId"], self.demo["email"], self.demo["name"]))
        self.assertIsInstance(profile["createdAt"], int)

        status, config, _ = self.call("GET", "/api/config", token=pair["accessToken"])
        self.assertEqual(status, 200)
        self.assertEqual(config, {"aiAnalysis": {"systemPrompt": None},
                                  "webRTC": {"iceServers": []}})

    def test_ice_servers_of_the_config_are_set_per_account_on_this_machine_only(self):
        path = f"/accounts/{urllib.parse.quote(self.demo['email'])}/ice-servers"
        servers = [{"urls": ["stun:127.0.0.1:3478"]},
                   {"urls": ["turn:localhost:3478?transport=udp", "turns:127.0.0.1"],
                    "username": "u", "credential": "c"}]
        self.assertEqual(self.admin("PUT", path, {"iceServers": servers})[0], 204)
        token = self.sign_in()["accessToken"]
        got = self.call("GET", "/api/config", token=token)[1]
        self.assertEqual(got["webRTC"]["iceServers"], servers)
        other = self.admin("POST", "/accounts", {"email": "other@example.com"})[1]
        other_token = self.sign_in(other["email"], other["password"])["accessToken"]
        self.assertEqual(self.call("GET", "/api/config", token=other_token)[1]["webRTC"],
                         {"iceServers": []})

        refused = [
            ("not a list", {"iceServers": {"urls": []}}),
            ("no list at all", {}),
            ("a server not an object", {"iceServers": ["stun:127.0.0.1"]}),
            ("urls not texts", {"iceServers": [{"urls": [1]}]}),
            ("credential not a text", {"iceServers": [{"urls": [], "credential": 1}]}),
            ("another host", {"iceServers": [{"urls": ["stun:192.0.2.1:3478"]}]}),
            ("a public name", {"iceServers": [{"urls": ["turn:stun.example.com:3478"]}]}),
            ("a look-alike host", {"iceServers": [{"urls": ["stun:127.0.0.1.example:3478"]}]}),
            ("not STUN or TURN", {"iceServers": [{"urls": ["http://127.0.0.1/"]}]}),
        ]
        for what, body in refused:
            with self.subTest(what):
                self.assertEqual(self.admin("PUT", path, body)[0], 400)
        # What was set stays.
        got = self.call("GET", "/api/config", token=token)[1]
        self.assertEqual(got["webRTC"]["iceServers"], servers)
        self.assertEqual(self.admin("PUT", "/accounts/nobody%40example.com/ice-servers",
                                    {"iceServers": []})[0], 404)

    def test_administration_issues_a_token_pair_that_bearer_routes_take(self):
        path = f"/accounts/{urllib.parse.quote(self.demo['email'])}/tokens"
        status, pair, _ = self.admin("POST", path)
        self.assertEqual(status, 201, pair)
        self.assertEqual(sorted(pair), ["accessToken", "email", "refreshToken"])
        self.assertEqual(self.call("GET", "/api/users/profile",
                                   token=pair["accessToken"])[1]["id"], self.demo["userId"])
        self.assertEqual(self.admin("POST", "/accounts/nobody%40example.com/tokens")[0], 404)

    def test_sign_in_refuses_wrong_credentials_and_malformed_bodies(self):
        email, password = self.demo["email"], self.demo["password"]
        cases = [
            ("wrong password", {"email": email, "password": password + "x"}, 401),
            ("unknown e-mail", {"email": "nobody@example.com", "password": password}, 401),
            ("password of another case", {"email": email, "password": password.upper() + "A"},
             401),
            ("no password", {"email": email}, 400),
            ("password not a string", {"email": email, "password": 1}, 400),
            ("not an object", [email, password], 400),
            ("not JSON", b"{email", 400),
        ]
        for what, body, status in cases:
            with self.subTest(what):
                self.assert_error(self.call("POST", "/api/auth/signin", body), status)
        # The e-mail matches without regard to case.
        self.assertEqual(self.sign_in(email.upper(), password)["email"], email)

    def test_bearer_routes_answer_401_without_a_valid_access_token(self):
        routes = [("GET", "/api/users/profile", None),
                  ("GET", "/api/config", None),
                  ("POST", "/api/users/installation",
                   {"installationId": "6f1c1f5e-2a51-4f4b-9d63-0d6f3c9a9e01"}),
                  ("POST", "/api/auth/password/change",
                   {"currentPassword": self.demo["password"], "newPassword": "n"})]
        pair = self.sign_in()
        other, _ = self.cloud.accounts.add("other@example.com", "pw")
        other_pair = self.sign_in("other@example.com", "pw")
        status, _, _ = self.admin(
            "POST", f"/accounts/{urllib.parse.quote(self.demo['email'])}/expire-access-tokens")
        self.assertEqual(status, 200)
        headers = [
            ("no header", {}),
            ("unknown token", {"Authorization": "Bearer not-a-token"}),
            ("expired token", {"Authorization": f"Bearer {pair['accessToken']}"}),
            ("refresh token", {"Authorization": f"Bearer {pair['refreshToken']}"}),
            ("other scheme", {"Authorization": f"Basic {other_pair['accessToken']}"}),
            ("no token", {"Authorization": "Bearer "}),
        ]
        for method, path, body in routes:
            for what, h in headers:
                with self.subTest(path=path, what=what):
                    got = self.call(method, path, body, headers=h)
                    self.assert_error(got, 401)
                    self.assertEqual(got[2].getheader("WWW-Authenticate"), "Bearer")
        # Expiring one account's tokens leaves the other's alone, and a new sign-in works.
        for token in (other_pair["accessToken"], self.sign_in()["accessToken"]):
            self.assertEqual(self.call("GET", "/api/users/profile", token=token)[0], 200)
        self.assertEqual(self.call("GET", "/api/users/profile",
                                   headers={"authorization": "bearer " +
                                            other_pair["accessToken"]})[0], 200)

    def test_refresh_gives_a_new_pair_once_per_refresh_token(self):
        email = urllib.parse.quote(self.demo["email"])
        pair = self.sign_in()
        self.admin("POST", f"/accounts/{email}/expire-access-tokens")
        status, new, _ = self.call("POST", "/api/auth/refresh-token", pair)
        self.assertEqual(status, 200, new)
        self.assertEqual(sorted(new), ["accessToken", "email", "refreshToken"])
        self.assertNotIn(new["accessToken"], (pair["accessToken"], pair["refreshToken"]))
        self.assertEqual(self.call("GET", "/api/config", token=new["accessToken"])[0], 200)

        self.cloud.accounts.add("other@example.com", "pw")
        other = self.sign_in("other@example.com", "pw")
        revoked = self.sign_in()
        self.assertEqual(self.admin("POST", f"/accounts/{email}/revoke-refresh-tokens")[1],
                         {"revoked": 2})
        cases = [
            ("used refresh token", pair, 401),
            ("revoked refresh token", revoked, 401),
            ("unknown refresh token", {**pair, "refreshToken": "nope"}, 401),
            ("another account's access token",
             {"accessToken": pair["accessToken"], "refreshToken": other["refreshToken"]}, 401),
            ("no access token", {"refreshToken": other["refreshToken"]}, 400),
        ]
        for what, body, status in cases:
            with self.subTest(what):
                self.assert_error(self.call("POST", "/api/auth/refresh-token", body), status)
        # The refusals above used up nothing: the other account still refreshes.
        self.assertEqual(self.call("POST", "/api/auth/refresh-token", other)[0], 200)

        state = self.admin("GET", f"/accounts/{email}")[1]
        self.assertEqual([t["expired"] for t in state["accessTokens"]], [True, False, False])
        self.assertEqual([t["revoked"] for t in state["refreshTokens"]], [True, True, True])
        self.assertEqual(state["accessTokens"][1]["token"], new["accessToken"])

    def test_password_changes_by_the_user_and_by_the_administration(self):
        token = self.sign_in()["accessToken"]
        path = "/api/auth/password/change"
        cases = [
            ("wrong current password", {"currentPassword": "wrong", "newPassword": "n1"}, 400),
            ("empty new password", {"currentPassword": self.demo["password"], "newPassword": ""},
             400),
            ("no new password", {"currentPassword": self.demo["password"]}, 400),
        ]
        for what, body, status in cases:
            with self.subTest(what):
                self.assert_error(self.call("POST", path, body, token=token), status)
        self.sign_in()  # unchanged by the refusals

        status, _, _ = self.call("POST", path, {"currentPassword": self.demo["password"],
                                                "newPassword": "n1"}, token=token)
        self.assertEqual(status, 200)
        self.assert_error(self.call("POST", "/api/auth/signin", {
            "email": self.demo["email"], "password": self.demo["password"]}), 401)
        self.sign_in(password="n1")

        email = urllib.parse.quote(self.demo["email"])
        self.assertEqual(self.admin("PUT", f"/accounts/{email}/password", {"password": "n2"})[0],
                         204)
        self.assert_error(self.call("POST", "/api/auth/signin", {
            "email": self.demo["email"], "password": "n1"}), 401)
        self.sign_in(password="n2")

    def test_installations_are_stored_by_id(self):
        token = self.sign_in()["accessToken"]
        first = {"installationId": "6F1C1F5E-2A51-4F4B-9D63-0D6F3C9A9E01", "appVersion": "1"}
        second = {"installationId": "0b8e2a1c-52e7-4c1e-a5a4-3f0d7e6c2b10", "platform": "hub"}
        again = {"installationId": "6f1c1f5e-2a51-4f4b-9d63-0d6f3c9a9e01", "appVersion": "2"}
        for body in (first, second, again):
            status, echo, _ = self.call("POST", "/api/users/installation", body, token=token)
            self.assertEqual((status, echo), (200, body))
        for what, body in [("no ID", {"appVersion": "1"}),
                           ("not a UUID", {"installationId": "hub-1"})]:
            with self.subTest(what):
                self.assert_error(self.call("POST", "/api/users/installation", body,
                                            token=token), 400)
        state = self.admin("GET", f"/accounts/{urllib.parse.quote(self.demo['email'])}")[1]
        self.assertEqual(state["installations"], [second, again])

    def test_administration_adds_lists_and_finds_accounts(self):
        status, added, _ = self.admin("POST", "/accounts", {"email": "a+b@example.com",
                                                            "name": "A B"})
        self.assertEqual(status, 201, added)
        self.assertEqual(sorted(added), ["email", "name", "password", "userId"])
        self.sign_in("a+b@example.com", added["password"])
        given = {"email": "c@example.com", "password": "pw", "name": "C",
                 "userId": "0b8e2a1c-52e7-4c1e-a5a4-3f0d7e6c2b10"}
        self.assertEqual(self.admin("POST", "/accounts", given), (201, given, unittest.mock.ANY))

        cases = [
            ("taken e-mail", {"email": "A+B@example.com"}, 409),
            ("no e-mail", {"name": "x"}, 400),
            ("not an e-mail", {"email": "nobody"}, 400),
            ("bad user ID", {"email": "d@example.com", "userId": "7"}, 400),
            ("empty password", {"email": "d@example.com", "password": ""}, 400),
        ]
        for what, body, status in cases:
            with self.subTest(what):
                got = self.admin("POST", "/accounts", body)
                self.assertEqual(got[0], status, got[1])
                self.assertIn("error", got[1])

        listed = self.admin("GET", "/accounts")[1]["accounts"]
        self.assertEqual([a["email"] for a in listed],
                         [self.demo["email"], "a+b@example.com", "c@example.com"])
        state = self.admin("GET", "/accounts/a%2Bb%40example.com")[1]
        self.assertEqual((state["userId"], state["name"]), (added["userId"], "A B"))
        self.assertEqual(len(state["accessTokens"]), 1)
        self.assertNotIn("password", state)
        for method, path in [("GET", "/accounts/x%40example.com"),
                             ("POST", "/accounts/x%40example.com/expire-access-tokens")]:
            with self.subTest(path=path):
                self.assertEqual(self.admin(method, path)[0], 404)

    def test_scripted_replies_come_before_the_account_routes(self):
        self.cloud.script.add({"method": "POST", "path": "/api/auth/signin", "status": 429,
                               "body": '{"errorCode":429}'})
        got = self.call("POST", "/api/auth/signin", {"email": self.demo["email"],
                                                     "password": self.demo["password"]})
        self.assertEqual(got[:2], (429, {"errorCode": 429}))
        self.sign_in()


class CommandLineTest(unittest.TestCase):
    def test_demo_account_from_the_command_line_is_printed_and_in_ready_json(self):
        with tempfile.TemporaryDirectory(prefix="cloud_accounts_test.") as state:
            package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            proc = subprocess.Popen(
                [sys.executable, package, "--state-dir", state, "--core-port", "0",
                 "--platform-port", "0", "--admin-port", "0", "--update-port", "0",
                 "--demo-email", "dev@example.com", "--demo-password", "secret pw"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
            try:
                line = proc.stdout.readline()
                with open(os.path.join(state, "ready.json")) as f:
                    demo = json.load(f)["demo_account"]
            finally:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
                proc.stdout.close()
            self.assertEqual((demo["email"], demo["password"]), ("dev@example.com", "secret pw"))
            self.assertEqual(line, "cloud stand-in: demo account e-mail dev@example.com "
                                   f"password secret pw user ID {demo['userId']}\n")
            self.assertEqual(proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
