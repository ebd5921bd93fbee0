"""The platform's workflows, configurations, drafting, models and tools."""

import json
import urllib.parse

from .support import CloudApiTestCase

CONFIG_ID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"
WEBHOOK_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
WORKFLOW_ID = "3d6f0a2e-8c1b-4e5a-9f7d-2b4c6e8a0d1f"
UNKNOWN_ID = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d"

# The ingest member of a workflow that takes nothing.
NO_INGEST = {"image": {"enabled": False}, "stream": {"enabled": False},
             "video": {"enabled": False}}


class WorkflowsTest(CloudApiTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.sign_in()["accessToken"]
        self.email = urllib.parse.quote(self.demo["email"])

    def platform(self, method, path, body=None, token=None):
        status, reply, _ = self.call(method, path, body, token=token or self.token,
                                     api="platform")
        return status, reply

    def other_token(self):
        status, other, _ = self.admin("POST", "/accounts", {"email": "other@example.com"})
        self.assertEqual(status, 201, other)
        return self.sign_in("other@example.com", other["password"])["accessToken"]

    def assert_platform_error(self, got, status):
        self.assert_error((got[0], got[1], None), status)

    def test_workflows_are_created_replaced_whole_and_deleted(self):
        sent = {"configurationId": CONFIG_ID.upper(), "id": WORKFLOW_ID, "name": "Parcels",
                "ingest": {"video": {"enabled": True}, "image": {"enabled": True},
                           "stream": {"enabled": False}},
                "triggerConditions": [{"condition": "parcel", "webhookId": WEBHOOK_ID}]}
        self.assertEqual(self.platform("POST", "/v1/api/workflows", sent), (201, WORKFLOW_ID))
        status, made = self.platform("POST", "/v1/api/workflows", {"name": "Second"})
        self.assertEqual(status, 201)
        self.assert_platform_error(self.platform("POST", "/v1/api/workflows", sent), 409)

        kept = dict(sent, configurationId=CONFIG_ID)
        self.assertEqual(self.platform("GET", f"/v1/api/workflows/{WORKFLOW_ID.upper()}"),
                         (200, kept))
        status, listed = self.platform("GET", "/v1/api/workflows")
        self.assertEqual(status, 200)
        self.assertEqual([w["id"] for w in listed], [WORKFLOW_ID, made])
        self.assertEqual(listed[1], {"configurationId": None, "id": made,
                                     "ingest": NO_INGEST, "name": "Second",
                                     "triggerConditions": None})

        # An update replaces every member: what it leaves out is stored empty.
        update = {"id": WORKFLOW_ID, "name": "", "ingest": {"video": {"enabled": True}}}
        self.assertEqual(self.platform("PATCH", "/v1/api/workflows", update)[0], 200)
        self.assertEqual(self.platform("GET", f"/v1/api/workflows/{WORKFLOW_ID}")[1], {
            "configurationId": None, "id": WORKFLOW_ID, "name": "",
            "ingest": dict(NO_INGEST, video={"enabled": True}), "triggerConditions": None})

        # Another account sees none of them.
        other = self.other_token()
        self.assertEqual(self.platform("GET", "/v1/api/workflows", token=other), (200, []))
        for method, body in (("GET", None), ("DELETE", None)):
            with self.subTest(f"other account {method}"):
                self.assert_platform_error(
                    self.platform(method, f"/v1/api/workflows/{WORKFLOW_ID}", body, other),
                    404)
        self.assert_platform_error(self.platform("PATCH", "/v1/api/workflows", update, other),
                                   404)

        self.assertEqual(self.platform("DELETE", f"/v1/api/workflows/{WORKFLOW_ID}"),
                         (200, None))
        for method in ("GET", "DELETE"):
            with self.subTest(f"deleted {method}"):
                self.assert_platform_error(
                    self.platform(method, f"/v1/api/workflows/{WORKFLOW_ID}"), 404)
        self.assertEqual([w["id"] for w in self.platform("GET", "/v1/api/workflows")[1]],
                         [made])

    def test_bodies_that_are_not_the_record_are_refused(self):
        self.assertEqual(self.platform("POST", "/v1/api/workflows", {"id": WORKFLOW_ID})[0],
                         201)
        cases = [
            ("PATCH", "/v1/api/workflows", {"name": "no id"}),
            ("PATCH", "/v1/api/workflows", {"id": "not-a-uuid"}),
            ("POST", "/v1/api/workflows", {"configurationId": 7}),
            ("POST", "/v1/api/workflows", {"ingest": {"video": {"enabled": "yes"}}}),
            ("POST", "/v1/api/workflows", {"triggerConditions": [{"webhookId": "x"}]}),
            ("POST", "/v1/api/workflows", ["a", "list"]),
            ("PATCH", "/v1/api/workflows/generate", {"userPrompt": "parcels"}),
            ("POST", "/v1/api/configurations", {"maxTokens": 1.5}),
            ("POST", "/v1/api/configurations", {"maxTokens": 2**31}),
            ("POST", "/v1/api/configurations", {"temperature": "warm"}),
            ("POST", "/v1/api/configurations", {"aiModelId": "model-1"}),
            ("PATCH", "/v1/api/configurations", {"name": "no id"}),
            ("POST", "/v1/api/tools/generate-schema", {"systemPrompt": None}),
        ]
        for method, path, body in cases:
            with self.subTest(f"{method} {path} {body}"):
                self.assert_platform_error(self.platform(method, path, body), 400)
        self.assertEqual(len(self.platform("GET", "/v1/api/workflows")[1]), 1)
        self.assertEqual(self.platform("GET", "/v1/api/configurations")[1], [])

    def test_drafting_is_deterministic_and_regenerating_keeps_the_ids(self):
        prompt = "Tell me when a parcel is left at the door"
        status, first = self.platform("POST", "/v1/api/workflows/generate",
                                      {"userPrompt": prompt})
        self.assertEqual(status, 201, first)
        status, second = self.platform("POST", "/v1/api/workflows/generate",
                                       {"userPrompt": prompt})
        self.assertEqual(status, 201, second)
        self.assertNotEqual(first["id"], second["id"])
        self.assertNotEqual(first["configuration"]["id"], second["configuration"]["id"])
        drafted = ("name", "ingest", "isActive")
        self.assertEqual({k: first[k] for k in drafted}, {k: second[k] for k in drafted})
        for key in ("prompt", "jsonSchema", "sourcePrompt", "name"):
            self.assertEqual(first["configuration"][key], second["configuration"][key], key)
        self.assertTrue(first["name"] and first["isActive"])
        self.assertEqual(first["configuration"]["sourcePrompt"], prompt)
        self.assertIn(prompt, first["configuration"]["prompt"])
        self.assertIsInstance(json.loads(first["configuration"]["jsonSchema"]), dict)
        self.assertEqual(first["ingest"]["video"], {"enabled": True})
        [trigger] = first["triggerConditions"]
        self.assertTrue(trigger["condition"])
        self.assertEqual(sorted(trigger["webhook"]), ["body", "id", "isEnabled", "name",
                                                      "title"])
        self.assertTrue(trigger["webhook"]["title"] and trigger["webhook"]["body"])

        # The workflow and its configuration are stored as drafted.
        status, workflow = self.platform("GET", f"/v1/api/workflows/{first['id']}")
        self.assertEqual(status, 200)
        self.assertEqual(workflow, {
            "configurationId": first["configuration"]["id"], "id": first["id"],
            "ingest": first["ingest"], "name": first["name"],
            "triggerConditions": [{"condition": trigger["condition"],
                                   "webhookId": trigger["webhook"]["id"]}]})
        self.assertEqual(
            self.platform("GET", f"/v1/api/configurations/{first['configuration']['id']}"),
            (200, first["configuration"]))

        again = "Count the cars on the drive"
        status, redrafted = self.platform("PATCH", "/v1/api/workflows/generate",
                                          {"userPrompt": again, "workflowId": first["id"]})
        self.assertEqual(status, 200, redrafted)
        self.assertEqual(redrafted["id"], first["id"])
        self.assertEqual(redrafted["configuration"]["id"], first["configuration"]["id"])
        self.assertNotEqual(redrafted["name"], first["name"])
        self.assertEqual(redrafted["configuration"]["sourcePrompt"], again)
        self.assertEqual(self.platform("GET", f"/v1/api/workflows/{first['id']}")[1]["name"],
                         redrafted["name"])
        status, configs = self.platform("GET", "/v1/api/configurations")
        self.assertEqual([c["sourcePrompt"] for c in configs], [again, prompt])

        self.assert_platform_error(
            self.platform("PATCH", "/v1/api/workflows/generate",
                          {"userPrompt": again, "workflowId": UNKNOWN_ID}), 404)

    def test_a_prompt_asking_to_refuse_is_refused_and_nothing_is_stored(self):
        status, made = self.platform("POST", "/v1/api/workflows/generate",
                                     {"userPrompt": "parcels"})
        self.assertEqual(status, 201)
        before = self.admin("GET", f"/accounts/{self.email}/workflows")[1]
        cases = [
            ("POST", "/v1/api/workflows/generate", {"userPrompt": "Please REFUSE this"}),
            ("POST", "/v1/api/workflows/generate", {"userPrompt": "   "}),
            ("POST", "/v1/api/workflows/generate", {}),
            ("PATCH", "/v1/api/workflows/generate",
             {"userPrompt": "refuse", "workflowId": made["id"]}),
            ("POST", "/v1/api/tools/generate-prompt-and-schema", {"userPrompt": "refuse"}),
            ("POST", "/v1/api/tools/generate-schema", {"userPrompt": "refuse"}),
            ("POST", "/v1/api/tools/generate-user-prompt", {"userPrompt": "refuse"}),
        ]
        for method, path, body in cases:
            with self.subTest(f"{method} {path} {body}"):
                status, reply = self.platform(method, path, body)
                self.assert_platform_error((status, reply), 400)
                self.assertTrue(reply["errorMessage"].strip())
        self.assertEqual(self.admin("GET", f"/accounts/{self.email}/workflows")[1], before)

    def test_configurations_are_created_replaced_whole_and_deleted(self):
        sent = {"id": UNKNOWN_ID, "name": "Parcels", "prompt": "p", "jsonSchema": "{}",
                "aiModelId": None, "maxTokens": 0, "topK": None, "temperature": 0.5,
                "topP": 1, "sourcePrompt": None, "includeThoughts": None}
        status, new_id = self.platform("POST", "/v1/api/configurations", sent)
        self.assertEqual(status, 201)
        self.assertNotEqual(new_id, UNKNOWN_ID)  # the platform assigns the ID
        status, got = self.platform("GET", f"/v1/api/configurations/{new_id}")
        self.assertEqual(status, 200)
        self.assertEqual({k: got[k] for k in ("id", "name", "maxTokens", "topK", "temperature",
                                              "topP")},
                         {"id": new_id, "name": "Parcels", "maxTokens": 0, "topK": None,
                          "temperature": 0.5, "topP": 1})
        self.assertEqual(self.platform("GET", "/v1/api/configurations")[1], [got])

        update = {"id": new_id, "name": "Cars", "aiModelId": CONFIG_ID}
        self.assertEqual(self.platform("PATCH", "/v1/api/configurations", update), (200, None))
        status, got = self.platform("GET", f"/v1/api/configurations/{new_id}")
        self.assertEqual(
            {k: got[k] for k in ("name", "prompt", "jsonSchema", "aiModelId", "maxTokens",
                                 "temperature")},
            {"name": "Cars", "prompt": None, "jsonSchema": None, "aiModelId": CONFIG_ID,
             "maxTokens": None, "temperature": None})

        self.assertEqual(self.platform("DELETE", f"/v1/api/configurations/{new_id}"),
                         (200, None))
        for method, path, body in [("GET", f"/v1/api/configurations/{new_id}", None),
                                   ("DELETE", f"/v1/api/configurations/{new_id}", None),
                                   ("PATCH", "/v1/api/configurations", update)]:
            with self.subTest(f"{method} {path}"):
                self.assert_platform_error(self.platform(method, path, body), 404)
        self.assertEqual(self.platform("GET", "/v1/api/configurations"), (200, []))

    def test_models_and_tools(self):
        status, models = self.platform("GET", "/v1/api/models")
        self.assertEqual(status, 200)
        self.assertEqual(len(models), 2)
        for model in models:
            self.assertTrue(model["id"] and model["name"] and model["apiKey"])
        self.assertIsNone(models[1]["capabilities"])

        body = {"userPrompt": "Tell me when the gate opens", "systemPrompt": None}
        status, both = self.platform("POST", "/v1/api/tools/generate-prompt-and-schema", body)
        self.assertEqual(status, 200)
        self.assertEqual(sorted(both), ["notificationBody", "notificationTitle",
                                        "outputSchema", "triggerCondition", "userPrompt",
                                        "workflowName"])
        self.assertEqual(self.platform("POST", "/v1/api/tools/generate-schema", body),
                         (200, both["outputSchema"]))
        status, prompt = self.platform("POST", "/v1/api/tools/generate-user-prompt", body)
        self.assertEqual(status, 200)
        self.assertEqual((prompt["prompt"], prompt["workflowName"]),
                         (both["userPrompt"], both["workflowName"]))
        # Drafting a workflow from the same prompt gives the same texts.
        status, drafted = self.platform("POST", "/v1/api/workflows/generate", body)
        self.assertEqual((drafted["name"], drafted["configuration"]["prompt"]),
                         (both["workflowName"], both["userPrompt"]))

    def test_every_route_takes_a_bearer_token(self):
        for method, path in [("GET", "/v1/api/workflows"), ("POST", "/v1/api/workflows/generate"),
                             ("GET", "/v1/api/configurations"), ("GET", "/v1/api/models"),
                             ("POST", "/v1/api/tools/generate-schema")]:
            with self.subTest(f"{method} {path}"):
                status, _, _ = self.call(method, path, {"userPrompt": "x"}, api="platform")
                self.assertEqual(status, 401)

    def test_scripts_are_set_only_for_known_workflows(self):
        _, made, _ = self.admin("POST", f"/accounts/{self.email}/workflows", {"name": "W"})
        path = f"/accounts/{self.email}/workflows/{made['id']}/script"
        cases = [
            (f"/accounts/{self.email}/workflows/{UNKNOWN_ID}/script", {}, 404),
            (path, {"status": "done"}, 400),
            (path, {"afterMs": -1}, 400),
            (path, {"analysisResultJSON": {"not": "text"}}, 400),
            (path, {"analysisResultJSON": "{}", "afterMs": 5}, 200),
        ]
        for target, body, status in cases:
            with self.subTest(f"{target} {body}"):
                self.assertEqual(self.admin("POST", target, body)[0], status)
        listed = self.admin("GET", f"/accounts/{self.email}/workflows")[1]
        self.assertEqual(listed["scripts"], {made["id"]: {
            "analysisResultJSON": "{}", "status": "completed", "errorMessage": None,
            "afterMs": 5}})
        self.assertEqual(self.admin("DELETE", path)[0], 204)
        self.assertEqual(self.admin("DELETE", path)[0], 404)
