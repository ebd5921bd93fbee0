"""The platform's workflows and workflow configurations of each account, the drafting of
workflows from a prompt, the AI models and the drafting tools, and the results that tests script
for a workflow's runs.

Platform API (bearer; each account sees its own; bodies and replies are the records of the
platform API's description; errors are its ErrorDto {"additionalInfo":null,"errorCode":N,
"errorMessage":"..."}):

    GET    /v1/api/workflows                  [WorkflowDto], in the order created
    POST   /v1/api/workflows                  WorkflowDto -> 201 the workflow's ID (a JSON
                                              text): its "id" when given, else a new one; 409
                                              when that ID is taken
    PATCH  /v1/api/workflows                  WorkflowDto -> 200 (no body): the workflow of
                                              its "id" replaced whole (a member left out or
                                              null is stored empty); 400 without an "id",
                                              404 for an unknown one
    GET    /v1/api/workflows/{workflowId}     WorkflowDto; 404 for an unknown one
    DELETE /v1/api/workflows/{workflowId}     200 (no body); 404 likewise
    POST   /v1/api/workflows/generate         GenerateWorkflowRequest {"userPrompt"} -> 201
                                              GeneratedWorkflowDto: a new workflow drafted
                                              from the prompt (below), with a new
                                              configuration
    PATCH  /v1/api/workflows/generate         UpdateGeneratedWorkflowRequest {"userPrompt",
                                              "workflowId"} -> 200 GeneratedWorkflowDto: the
                                              workflow drafted again from the prompt, keeping
                                              its ID and (when it still exists) its
                                              configuration's ID; 404 for an unknown workflow
    GET    /v1/api/configurations             [WorkflowConfigurationDto], in the order created
    POST   /v1/api/configurations             WorkflowConfigurationDto -> 201 the new ID (a
                                              JSON text; an "id" sent is not used)
    PATCH  /v1/api/configurations             WorkflowConfigurationDto -> 200 (no body): the
                                              configuration of its "id" replaced whole; 400
                                              without an "id", 404 for an unknown one
    GET    /v1/api/configurations/{configurationId}
                                              WorkflowConfigurationDto; 404 for an unknown one
    DELETE /v1/api/configurations/{configurationId}
                                              200 (no body); 404 likewise
    GET    /v1/api/models                     [AiModelDto]: two fixed models
    POST   /v1/api/tools/generate-prompt-and-schema
                                              GenerateSchemaRequest {"systemPrompt",
                                              "userPrompt"} -> GeneratePromptAndSchemaResponse
    POST   /v1/api/tools/generate-schema      likewise -> the output schema (a JSON text)
    POST   /v1/api/tools/generate-user-prompt likewise -> GenerateUserPromptResponse

A body that is not such a record (a member of the wrong JSON type, an ID that is not a UUID) is
answered with 400. Drafting (the two generate operations and the three tools) is deterministic:
the same prompt gives the same name, analysis prompt, output schema, trigger condition and
notification texts. A drafted workflow takes video and images, is active, and has one trigger
condition whose webhook is a push notification; its configuration holds the analysis prompt,
the output schema and the user's prompt, as sent, as its "sourcePrompt". A prompt that contains
"refuse" (in any letter case), and an empty one, is refused as the platform refuses a drafting
request: 400 with an ErrorDto whose "errorMessage" gives the reason, and nothing is stored.

Administration API ({email} percent-encoded; errors are {"error":"..."}):

    POST   /accounts/{email}/workflows        {"id"?,"name"?} -> {"id"}: a workflow (taking
                                              video, without configuration or triggers) that
                                              the account's runs may use; an "id" the account
                                              has already is given the name; 400 for one
                                              another account has
    GET    /accounts/{email}/workflows        {"workflows":[WorkflowDto],"configurations":
                                              [WorkflowConfigurationDto],"scripts":{"<workflow
                                              ID>":script}}
    POST   /accounts/{email}/workflows/{id}/script
                                              {"analysisResultJSON"?:text,"status"?:
                                              "completed"|"failed","errorMessage"?:text,
                                              "afterMs"?:N} -> {"script":...}: what the runs of
                                              the workflow started from now on give (see
                                              modules/assets.py); 404 for an unknown workflow
    DELETE /accounts/{email}/workflows/{id}/script
                                              204; later runs stay "Pending"; 404 when none
                                              was set

The workflows, configurations and scripts are kept in the state file (state.py) as the part
"workflows", so a stand-in started again on the same state folder keeps them. Other modules
find an account's workflow and its script through cloud.workflows (Workflows).
"""

import json
import re
import uuid

from ..http11 import Reply, json_reply
from .accounts import BodyError, admin_account_route, admin_route, error_reply, json_object

# The models GET /v1/api/models lists. The key, URL and headers stand for the provider access
# the platform keeps in its records and that a hub must never pass on; they open nothing.
MODELS = [
    {"apiKey": "stand-in-model-key-1", "capabilities": ["video", "image"], "deleted": False,
     "description": "A model for video and still images", "id":
     "8a7c1e52-3b9d-4f61-a2e4-5d0c9b7f1a01", "isDefault": True, "maxContextLength": 1048576,
     "name": "Vision Large", "provider": "StandIn", "requestHeaders": {"X-Model-Key": "k1"},
     "supportsImage": True, "supportsStream": False, "supportsVideo": True,
     "url": "https://127.0.0.1:1/models/vision-large"},
    {"apiKey": "stand-in-model-key-2", "capabilities": None, "deleted": False,
     "description": "A small model for still images", "id":
     "8a7c1e52-3b9d-4f61-a2e4-5d0c9b7f1a02", "isDefault": False, "maxContextLength": 32768,
     "name": "Vision Small", "provider": "StandIn", "requestHeaders": None,
     "supportsImage": True, "supportsStream": False, "supportsVideo": False,
     "url": "https://127.0.0.1:1/models/vision-small"},
]
DEFAULT_MODEL_ID = MODELS[0]["id"]

# The members of a WorkflowConfigurationDto by the JSON type their value takes.
_CONFIG_TYPES = {
    "aiModelId": "uuid", "id": "uuid", "includeThoughts": "bool", "jsonSchema": "text",
    "maxTokens": "int32", "mediaResolution": "text", "name": "text", "prompt": "text",
    "sourcePrompt": "text", "sourceSystemPromptOverride": "text", "sourceToolName": "text",
    "temperature": "number", "thinking": "bool", "thinkingBudgetTokens": "int32",
    "topK": "int32", "topP": "number",
}
_INGEST_KINDS = ("image", "stream", "video")

DRAFT_SCHEMA = json.dumps({
    "type": "object",
    "properties": {"detected": {"type": "boolean"}, "summary": {"type": "string"}},
    "required": ["detected", "summary"],
}, separators=(",", ":"))
DRAFT_CONDITION = "detected == true"
REFUSAL = "The prompt was refused: it asks for an analysis this platform does not make"

SCRIPT_STATUSES = ("completed", "failed")


def _uuid(value, key):
    try:
        return str(uuid.UUID(value))
    except (TypeError, ValueError, AttributeError):
        raise BodyError(f"{key} must be a UUID") from None


def _checked(value, kind, key):
    """value of the JSON type kind, or None for null; UUIDs in canonical form."""
    if value is None:
        return None
    if kind == "uuid":
        if not isinstance(value, str) or len(value) != 36:
            raise BodyError(f"{key} must be a UUID")
        return _uuid(value, key)
    if kind == "text":
        ok = isinstance(value, str)
    elif kind == "bool":
        ok = isinstance(value, bool)
    elif kind == "int32":
        ok = isinstance(value, int) and not isinstance(value, bool) and \
            -2**31 <= value < 2**31
    else:  # number
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    if not ok:
        raise BodyError(f"{key} must be a {kind} or null")
    return value


def _configuration(body):
    """The WorkflowConfigurationDto of body, every member present (null when not sent)."""
    return {key: _checked(body.get(key), kind, key) for key, kind in _CONFIG_TYPES.items()}


def _ingest(value):
    if value is not None and not isinstance(value, dict):
        raise BodyError("ingest must be an object or null")
    out = {}
    for kind in _INGEST_KINDS:
        one = (value or {}).get(kind)
        if one is not None and not isinstance(one, dict):
            raise BodyError(f"ingest.{kind} must be an object or null")
        out[kind] = {"enabled": bool(_checked((one or {}).get("enabled"), "bool",
                                              f"ingest.{kind}.enabled"))}
    return out


def _workflow(body):
    """The WorkflowDto of body, as kept: the three kinds of input always present."""
    triggers = body.get("triggerConditions")
    if triggers is not None:
        if not isinstance(triggers, list) or not all(isinstance(t, dict) for t in triggers):
            raise BodyError("triggerConditions must be a list of objects or null")
        triggers = [{"condition": _checked(t.get("condition"), "text", "condition"),
                     "webhookId": _checked(t.get("webhookId"), "uuid", "webhookId")}
                    for t in triggers]
    return {"configurationId": _checked(body.get("configurationId"), "uuid",
                                        "configurationId"),
            "id": _checked(body.get("id"), "uuid", "id"),
            "ingest": _ingest(body.get("ingest")),
            "name": _checked(body.get("name"), "text", "name"),
            "triggerConditions": triggers}


def _script(body):
    status = body.get("status", "completed")
    if status not in SCRIPT_STATUSES:
        raise BodyError("status must be \"completed\" or \"failed\"")
    result = body.get("analysisResultJSON")
    message = body.get("errorMessage")
    after = body.get("afterMs", 0)
    for key, value in (("analysisResultJSON", result), ("errorMessage", message)):
        if value is not None and not isinstance(value, str):
            raise BodyError(f"{key} must be a text")
    if not isinstance(after, int) or isinstance(after, bool) or after < 0:
        raise BodyError("afterMs must be a whole number")
    return {"analysisResultJSON": result, "status": status, "errorMessage": message,
            "afterMs": after}


class Draft:
    """What the platform drafts from a user's prompt: the same for the same prompt."""

    def __init__(self, user_prompt):
        if not user_prompt.strip() or "refuse" in user_prompt.lower():
            raise _Refused()
        words = re.findall(r"[^\W_]+", user_prompt)[:5]
        self.name = " ".join(words).capitalize() or "Workflow"
        self.prompt = ("Watch the footage and answer whether this happens: "
                       f"{user_prompt.strip()}. Give a short summary of what you see.")
        self.schema = DRAFT_SCHEMA
        self.condition = DRAFT_CONDITION
        self.title = f"{self.name}: seen"
        self.body = f"Your camera saw: {user_prompt.strip()}"


class _Refused(Exception):
    pass


def _refusal():
    return error_reply(400, REFUSAL)


class _AccountWorkflows:
    """The workflows, configurations and scripts of one account (Account.parts["workflows"]),
    each in the order created."""

    def __init__(self):
        self.workflows = {}       # workflow ID -> WorkflowDto
        self.configurations = {}  # configuration ID -> WorkflowConfigurationDto
        self.scripts = {}         # workflow ID -> script (see _script)

    def to_json(self):
        return {"workflows": list(self.workflows.values()),
                "configurations": list(self.configurations.values()),
                "scripts": dict(self.scripts)}

    @classmethod
    def from_json(cls, value):
        part = cls()
        part.workflows = {w["id"]: w for w in value.get("workflows", [])}
        part.configurations = {c["id"]: c for c in value.get("configurations", [])}
        part.scripts = dict(value.get("scripts", {}))
        return part


class Workflows:
    """Every account's workflows. Guarded by the accounts' lock, as Account.parts is."""

    def __init__(self, accounts):
        self._accounts = accounts

    def part(self, account):
        with self._accounts.lock:
            return account.parts.setdefault("workflows", _AccountWorkflows())

    def dump(self):
        with self._accounts.lock:
            return {a.email: a.parts["workflows"].to_json() for a in self._accounts.all()
                    if "workflows" in a.parts}

    def load(self, saved):
        with self._accounts.lock:
            for email, value in (saved or {}).items():
                account = self._accounts.find(email)
                if account is not None:
                    account.parts["workflows"] = _AccountWorkflows.from_json(value)

    def find(self, account, workflow_id):
        """A copy of the account's workflow of that ID (any letter case), or None."""
        with self._accounts.lock:
            found = self.part(account).workflows.get(workflow_id.lower())
            return json.loads(json.dumps(found)) if found else None

    def script(self, account, workflow_id):
        """The script set for the account's workflow, or None."""
        with self._accounts.lock:
            found = self.part(account).scripts.get(workflow_id.lower())
            return dict(found) if found else None

    def taken(self, workflow_id):
        """Whether some account has a workflow of that ID. Under the accounts' lock."""
        return any(workflow_id in a.parts["workflows"].workflows
                   for a in self._accounts.all() if "workflows" in a.parts)


def register(cloud):
    accounts = cloud.accounts
    workflows = Workflows(accounts)
    cloud.workflows = workflows
    cloud.state.register("workflows", workflows.dump, workflows.load)
    lock = accounts.lock

    def not_found(what):
        return error_reply(404, f"{what} not found")

    def ok():
        return Reply(status=200)

    def drafted(part, workflow_id, user_prompt, draft, config_id):
        """Stores the drafted workflow and its configuration and returns its
        GeneratedWorkflowDto. Under the lock."""
        config = _configuration({"aiModelId": DEFAULT_MODEL_ID, "id": config_id,
                                 "jsonSchema": draft.schema, "name": draft.name,
                                 "prompt": draft.prompt, "sourcePrompt": user_prompt,
                                 "sourceToolName": "generate-workflow"})
        webhook_id = str(uuid.uuid5(uuid.NAMESPACE_URL, f"workflow:{workflow_id}/webhook:0"))
        workflow = {"configurationId": config_id, "id": workflow_id,
                    "ingest": _ingest({"image": {"enabled": True},
                                       "video": {"enabled": True}}),
                    "name": draft.name,
                    "triggerConditions": [{"condition": draft.condition,
                                           "webhookId": webhook_id}]}
        part.configurations[config_id] = config
        part.workflows[workflow_id] = workflow
        accounts.changed()
        return {"configuration": dict(config), "id": workflow_id,
                "ingest": workflow["ingest"], "isActive": True, "name": draft.name,
                "triggerConditions": [{
                    "condition": draft.condition,
                    "webhook": {"body": draft.body, "id": webhook_id, "isEnabled": True,
                                "name": f"{draft.name} notification",
                                "title": draft.title}}]}

    def draft_of(body):
        prompt = body.get("userPrompt")
        if prompt is not None and not isinstance(prompt, str):
            raise BodyError("userPrompt must be a text")
        return Draft(prompt or "")

    # Workflows.

    def list_workflows(req, params, account):
        with lock:
            return json_reply(200, list(workflows.part(account).workflows.values()))

    def get_workflow(req, params, account):
        found = workflows.find(account, params["workflow_id"])
        return json_reply(200, found) if found else not_found("workflow")

    def create_workflow(req, params, account):
        record = _workflow(json_object(req))
        record["id"] = record["id"] or str(uuid.uuid4())
        with lock:
            if workflows.taken(record["id"]):
                return error_reply(409, f"workflow {record['id']} exists")
            workflows.part(account).workflows[record["id"]] = record
            accounts.changed()
        return json_reply(201, record["id"])

    def replace(account, kind, record):
        """Replaces the account's record of kind ("workflows", "configurations") of the same
        ID with record."""
        if record["id"] is None:
            raise BodyError("id is required")
        with lock:
            records = getattr(workflows.part(account), kind)
            if record["id"] not in records:
                return not_found(kind[:-1])
            records[record["id"]] = record
            accounts.changed()
        return ok()

    def remove(account, kind, record_id):
        """Deletes the account's record of kind and ID, with a workflow's script."""
        with lock:
            part = workflows.part(account)
            if getattr(part, kind).pop(record_id.lower(), None) is None:
                return not_found(kind[:-1])
            if kind == "workflows":
                part.scripts.pop(record_id.lower(), None)
            accounts.changed()
        return ok()

    def update_workflow(req, params, account):
        return replace(account, "workflows", _workflow(json_object(req)))

    def delete_workflow(req, params, account):
        return remove(account, "workflows", params["workflow_id"])

    def generate(req, params, account):
        body = json_object(req)
        try:
            draft = draft_of(body)
        except _Refused:
            return _refusal()
        with lock:
            reply = drafted(workflows.part(account), str(uuid.uuid4()), body["userPrompt"],
                            draft, str(uuid.uuid4()))
        return json_reply(201, reply)

    def regenerate(req, params, account):
        body = json_object(req)
        workflow_id = _checked(body.get("workflowId"), "uuid", "workflowId")
        if workflow_id is None:
            raise BodyError("workflowId is required")
        try:
            draft = draft_of(body)
        except _Refused:
            return _refusal()
        with lock:
            part = workflows.part(account)
            workflow = part.workflows.get(workflow_id)
            if workflow is None:
                return not_found("workflow")
            config_id = workflow["configurationId"]
            if config_id not in part.configurations:
                config_id = str(uuid.uuid4())
            reply = drafted(part, workflow_id, body["userPrompt"], draft, config_id)
        return json_reply(200, reply)

    # Configurations.

    def list_configurations(req, params, account):
        with lock:
            return json_reply(200, list(workflows.part(account).configurations.values()))

    def get_configuration(req, params, account):
        with lock:
            found = workflows.part(account).configurations.get(
                params["configuration_id"].lower())
            return json_reply(200, found) if found else not_found("configuration")

    def create_configuration(req, params, account):
        record = _configuration(json_object(req))
        record["id"] = str(uuid.uuid4())
        with lock:
            workflows.part(account).configurations[record["id"]] = record
            accounts.changed()
        return json_reply(201, record["id"])

    def update_configuration(req, params, account):
        return replace(account, "configurations", _configuration(json_object(req)))

    def delete_configuration(req, params, account):
        return remove(account, "configurations", params["configuration_id"])

    # Models and tools.

    def models(req, params, account):
        return json_reply(200, MODELS)

    def tool(make):
        def handler(req, params, account):
            body = json_object(req)
            if body.get("systemPrompt") is not None and not isinstance(body["systemPrompt"],
                                                                        str):
                raise BodyError("systemPrompt must be a text or null")
            if not isinstance(body.get("userPrompt"), str):
                raise BodyError("userPrompt is required and must be a text")
            try:
                draft = Draft(body["userPrompt"])
            except _Refused:
                return _refusal()
            return json_reply(200, make(draft))
        return handler

    for method, path, handler in [
        ("GET", "/v1/api/workflows", list_workflows),
        ("POST", "/v1/api/workflows", create_workflow),
        ("PATCH", "/v1/api/workflows", update_workflow),
        ("POST", "/v1/api/workflows/generate", generate),
        ("PATCH", "/v1/api/workflows/generate", regenerate),
        ("GET", "/v1/api/workflows/{workflow_id}", get_workflow),
        ("DELETE", "/v1/api/workflows/{workflow_id}", delete_workflow),
        ("GET", "/v1/api/configurations", list_configurations),
        ("POST", "/v1/api/configurations", create_configuration),
        ("PATCH", "/v1/api/configurations", update_configuration),
        ("GET", "/v1/api/configurations/{configuration_id}", get_configuration),
        ("DELETE", "/v1/api/configurations/{configuration_id}", delete_configuration),
        ("GET", "/v1/api/models", models),
        ("POST", "/v1/api/tools/generate-prompt-and-schema", tool(lambda d: {
            "notificationBody": d.body, "notificationTitle": d.title,
            "outputSchema": d.schema, "triggerCondition": d.condition,
            "userPrompt": d.prompt, "workflowName": d.name})),
        ("POST", "/v1/api/tools/generate-schema", tool(lambda d: d.schema)),
        ("POST", "/v1/api/tools/generate-user-prompt", tool(lambda d: {
            "notificationBody": d.body, "notificationTitle": d.title, "prompt": d.prompt,
            "triggerCondition": d.condition, "workflowName": d.name})),
    ]:
        cloud.routes.add("platform", method, path, accounts.authenticated(handler))

    # Administration.

    def admin_add(req, account):
        body = json_object(req)
        workflow_id = _uuid(body.get("id") or str(uuid.uuid4()), "id")
        name = str(body.get("name") or "Workflow")
        with lock:
            part = workflows.part(account)
            if workflow_id in part.workflows:
                part.workflows[workflow_id]["name"] = name
            elif workflows.taken(workflow_id):
                raise BodyError(f"another account has a workflow {workflow_id}")
            else:
                part.workflows[workflow_id] = {
                    "configurationId": None, "id": workflow_id,
                    "ingest": _ingest({"video": {"enabled": True}}), "name": name,
                    "triggerConditions": None}
            accounts.changed()
        return json_reply(200, {"id": workflow_id})

    def admin_list(req, account):
        with lock:
            return json_reply(200, workflows.part(account).to_json())

    def admin_script(handler):
        """An administration route on the account's workflow of the {workflow_id} segment:
        handler(req, account, workflow_id)."""
        def find(params):
            account = accounts.find(params["email"])
            return (account, params["workflow_id"].lower()) if account else None
        return admin_route(find, lambda params: f"no account for {params['email']}",
                           lambda req, found: handler(req, *found))

    def set_script(req, account, workflow_id):
        script = _script(json_object(req))
        with lock:
            part = workflows.part(account)
            if workflow_id not in part.workflows:
                return json_reply(404, {"error": f"no workflow {workflow_id}"})
            part.scripts[workflow_id] = script
            accounts.changed()
        return json_reply(200, {"script": script})

    def clear_script(req, account, workflow_id):
        with lock:
            if workflows.part(account).scripts.pop(workflow_id, None) is None:
                return json_reply(404, {"error": f"no script for {workflow_id}"})
            accounts.changed()
        return Reply(status=204)

    for method, path, handler in [
        ("POST", "/accounts/{email}/workflows", admin_account_route(accounts, admin_add)),
        ("GET", "/accounts/{email}/workflows", admin_account_route(accounts, admin_list)),
        ("POST", "/accounts/{email}/workflows/{workflow_id}/script", admin_script(set_script)),
        ("DELETE", "/accounts/{email}/workflows/{workflow_id}/script",
         admin_script(clear_script)),
    ]:
        cloud.routes.add("admin", method, path, handler)
