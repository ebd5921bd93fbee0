#!/usr/bin/env python3
"""Generates the C++ of a cloud REST client from its description files (*.api).

    apigen.py check FILE...                      parse and check; errors as file:line: text
    apigen.py generate --namespace NS --name N --out DIR FILE...
        writes DIR/N.gen.h (records, params and reply records, the request builders,
        ClientInterface and the clients), DIR/N.gen.cpp (their code) and
        DIR/N_operations.gen.inc (one table row per operation with each of its call forms,
        for the tests that call every form)

An operation with a body has three call forms: <Op> (the record as "application/json"),
<Op>WithApplicationWildcardPlusJSONBody (the record as "application/*+json") and <Op>WithBody
(the caller's bytes under the caller's content type); one without a body has <Op> only.

The language (one declaration per line, members indented, "#" comments):

    enum Name                             a text enumeration (a JSON string)
    record Name                           a JSON object, keys in field order
      Field jsonKey type presence         presence: required | optional | omitted
    op Name METHOD "/path/{param}"
      path name type                      path parameters, in path order
      query Field name type               the Params record, in parameter order
      body type                           the JSON request body
      reply status type                   a decoded status

Types: text bool int32 int64 float64 uuid millis time email file object any textmap list<T>,
and the names of records and enumerations; ProblemDetails is the runtime's own record.
Standard library only.
"""

import argparse
import os
import re
import sys

SCALARS = {
    # description type: (C++ type, codec)
    "text": ("std::string", "codec::Text"),
    "bool": ("bool", "codec::Bool"),
    "int32": ("int32_t", "codec::Int32"),
    "int64": ("int64_t", "codec::Int64"),
    "float64": ("double", "codec::Float64"),
    "uuid": ("runtime::UUID", "codec::UUID"),
    "millis": ("int64_t", "codec::Millis"),
    "time": ("runtime::Time", "codec::Time"),
    "email": ("std::string", "codec::Email"),
    "file": ("std::string", "codec::File"),
    "object": ("runtime::Object", "codec::Object"),
    "any": ("runtime::Any", "codec::Any"),
    "textmap": ("runtime::TextMap", "codec::TextMap"),
}
BUILTIN_RECORDS = {"ProblemDetails": ("runtime::ProblemDetails", "codec::Problem")}
PRESENCES = ("required", "optional", "omitted")
METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE")
PATH_TYPES = ("uuid", "text", "int32", "int64")
CXX_KEYWORDS = {"delete", "new", "class", "default", "private", "public", "operator", "template",
                "namespace", "union", "register", "auto", "case", "switch", "this", "typename"}
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class DescError(Exception):
    pass


class Type:
    def __init__(self, name, elem=None):
        self.name = name  # scalar name, "list", or a record/enum name
        self.elem = elem

    def __str__(self):
        return "list<%s>" % self.elem if self.name == "list" else self.name


class Field:
    def __init__(self, name, key, type_, presence, where):
        self.name, self.key, self.type, self.presence, self.where = name, key, type_, presence, where


class Record:
    def __init__(self, name, where):
        self.name, self.where, self.fields = name, where, []


class Op:
    def __init__(self, name, method, path, where):
        self.name, self.method, self.path, self.where = name, method, path, where
        self.path_params = []  # (name, Type)
        self.query = []        # (Field name, query name, Type)
        self.body = None       # Type
        self.replies = []      # (status, Type)


class Api:
    def __init__(self):
        self.enums = {}
        self.records = {}
        self.ops = {}
        self.order = []  # records in declaration order


def parse_type(text, where):
    m = re.fullmatch(r"list<(.+)>", text)
    if m:
        return Type("list", parse_type(m.group(1), where))
    if not IDENT.match(text):
        raise DescError("%s: bad type %r" % (where, text))
    return Type(text)


def strip_comment(line):
    """The line without its comment: a "#" outside double quotes starts one."""
    quoted = False
    for i, ch in enumerate(line):
        if ch == '"':
            quoted = not quoted
        elif ch == "#" and not quoted:
            return line[:i].rstrip()
    return line.rstrip()


def parse_files(paths):
    api = Api()
    errors = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        current = None
        for number, raw in enumerate(lines, 1):
            where = "%s:%d" % (path, number)
            line = strip_comment(raw)
            if not line.strip():
                continue
            try:
                indented = line.startswith(" ")
                tokens = re.findall(r'"[^"]*"|\S+', line)
                if not indented:
                    current = parse_declaration(api, tokens, where)
                    continue
                if current is None:
                    raise DescError("%s: member outside a declaration" % where)
                parse_member(current, tokens, where)
            except DescError as e:
                errors.append(str(e))
    if not errors:
        errors.extend(check(api))
    if errors:
        raise DescError("\n".join(errors))
    return api


def parse_declaration(api, tokens, where):
    kind = tokens[0]
    if kind == "enum":
        if len(tokens) != 2 or not IDENT.match(tokens[1]):
            raise DescError("%s: expected: enum Name" % where)
        name = tokens[1]
        if name in api.enums or name in api.records:
            raise DescError("%s: %s declared twice" % (where, name))
        api.enums[name] = where
        return None
    if kind == "record":
        if len(tokens) != 2 or not IDENT.match(tokens[1]):
            raise DescError("%s: expected: record Name" % where)
        name = tokens[1]
        if name in api.enums or name in api.records or name in BUILTIN_RECORDS:
            raise DescError("%s: %s declared twice (or built in)" % (where, name))
        rec = Record(name, where)
        api.records[name] = rec
        api.order.append(rec)
        return rec
    if kind == "op":
        if len(tokens) != 4 or not IDENT.match(tokens[1]) or not tokens[3].startswith('"'):
            raise DescError('%s: expected: op Name METHOD "/path"' % where)
        name, method, path = tokens[1], tokens[2], tokens[3].strip('"')
        if method not in METHODS:
            raise DescError("%s: unknown method %s" % (where, method))
        if not path.startswith("/"):
            raise DescError("%s: the path must start with /" % where)
        if name in api.ops:
            raise DescError("%s: operation %s declared twice" % (where, name))
        op = Op(name, method, path, where)
        api.ops[name] = op
        return op
    raise DescError("%s: unknown declaration %r" % (where, kind))


def parse_member(current, tokens, where):
    if isinstance(current, Record):
        if len(tokens) != 4:
            raise DescError("%s: expected: Field jsonKey type presence" % where)
        name, key, type_text, presence = tokens
        if not IDENT.match(name):
            raise DescError("%s: bad field name %r" % (where, name))
        if presence not in PRESENCES:
            raise DescError("%s: presence must be one of %s" % (where, ", ".join(PRESENCES)))
        if any(f.name == name for f in current.fields):
            raise DescError("%s: field %s twice" % (where, name))
        if any(f.key == key for f in current.fields):
            raise DescError("%s: key %s twice" % (where, key))
        current.fields.append(Field(name, key, parse_type(type_text, where), presence, where))
        return
    op = current
    kind = tokens[0]
    order = ["path", "query", "body", "reply"]
    if kind not in order:
        raise DescError("%s: unknown operation member %r" % (where, kind))
    if kind == "path":
        if len(tokens) != 3 or not IDENT.match(tokens[1]):
            raise DescError("%s: expected: path name type" % where)
        if op.query or op.body or op.replies:
            raise DescError("%s: path parameters come first" % where)
        op.path_params.append((tokens[1], parse_type(tokens[2], where)))
    elif kind == "query":
        if len(tokens) != 4 or not IDENT.match(tokens[1]):
            raise DescError("%s: expected: query Field name type" % where)
        if op.body or op.replies:
            raise DescError("%s: query parameters come before body and replies" % where)
        op.query.append((tokens[1], tokens[2], parse_type(tokens[3], where)))
    elif kind == "body":
        if len(tokens) != 2:
            raise DescError("%s: expected: body type" % where)
        if op.body or op.replies:
            raise DescError("%s: one body, before the replies" % where)
        op.body = parse_type(tokens[1], where)
    else:
        if len(tokens) != 3 or not re.fullmatch(r"[1-5][0-9][0-9]", tokens[1]):
            raise DescError("%s: expected: reply status type" % where)
        status = int(tokens[1])
        if op.replies and op.replies[-1][0] >= status:
            raise DescError("%s: replies in ascending status order, once each" % where)
        op.replies.append((status, parse_type(tokens[2], where)))


def check_type(api, t, where, errors):
    if t.name == "list":
        check_type(api, t.elem, where, errors)
    elif t.name not in SCALARS and t.name not in api.records and t.name not in api.enums \
            and t.name not in BUILTIN_RECORDS:
        errors.append("%s: unknown type %s" % (where, t.name))


def check(api):
    errors = []
    for rec in api.records.values():
        for f in rec.fields:
            check_type(api, f.type, f.where, errors)
    for op in api.ops.values():
        names = re.findall(r"\{([^}]*)\}", op.path)
        declared = [p for p, _ in op.path_params]
        if names != declared:
            errors.append("%s: path parameters %s do not match the template's %s"
                          % (op.where, declared, names))
        for pname, t in op.path_params:
            if pname in RESERVED_PARAMS:
                errors.append("%s: a path parameter may not be named %s" % (op.where, pname))
            if t.name not in PATH_TYPES and t.name not in api.enums:
                errors.append("%s: a path parameter is uuid, text or an integer" % op.where)
        seen = set()
        for field, qname, t in op.query:
            check_type(api, t, op.where, errors)
            if field in seen:
                errors.append("%s: query field %s twice" % (op.where, field))
            seen.add(field)
            if t.name == "list" or t.name in api.records:
                errors.append("%s: query parameter %s must be a scalar or textmap" % (op.where, qname))
        if op.body:
            check_type(api, op.body, op.where, errors)
        for _, t in op.replies:
            check_type(api, t, op.where, errors)
    return errors


# ---------------------------------------------------------------------------------------------
# C++ output


def type_of(api, t):
    """The C++ type and the codec of a description type."""
    if t.name == "list":
        cxx, elem_codec = type_of(api, t.elem)
        return "std::vector<%s>" % cxx, "codec::List<%s>" % elem_codec
    if t.name in SCALARS:
        return SCALARS[t.name]
    if t.name in BUILTIN_RECORDS:
        return BUILTIN_RECORDS[t.name]
    if t.name in api.enums:
        return "std::string", "codec::Text"
    full = "::%s::%s" % (api.namespace, t.name)
    return full, "codec::Record<%s>" % full


def cxx_type(api, t):
    return type_of(api, t)[0]


def codec(api, t):
    return type_of(api, t)[1]


def ident(name):
    return name + "_" if name in CXX_KEYWORDS else name


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def record_order(api):
    """Records ordered so that each one comes after the records it holds by value."""
    done, out, visiting = set(), [], set()

    def deps(rec):
        result = []
        for f in rec.fields:
            t = f.type
            if t.name == "list":
                continue  # std::vector takes an incomplete element type
            if t.name in api.records:
                result.append(api.records[t.name])
        return result

    def visit(rec):
        if rec.name in done:
            return
        if rec.name in visiting:
            raise DescError("%s: record %s holds itself by value" % (rec.where, rec.name))
        visiting.add(rec.name)
        for d in deps(rec):
            visit(d)
        visiting.discard(rec.name)
        done.add(rec.name)
        out.append(rec)

    for rec in api.order:
        visit(rec)
    return out


# The call forms of an operation with a JSON body, as (name suffix, kind): the plain form encodes
# the body record and sends it as "application/json", the wildcard form sends the same bytes as
# "application/*+json", and the WithBody form sends the caller's bytes under the caller's
# content type. An operation without a body has the plain form only.
BODY_FORMS = (("", "json"), ("WithBody", "raw"), ("WithApplicationWildcardPlusJSONBody", "wildcard"))
CONTENT_TYPES = {"json": "runtime::kJSONContentType", "wildcard": "runtime::kWildcardPlusJSONContentType"}
# Names the generated members take for themselves; no path parameter may use one.
RESERVED_PARAMS = {"ctx", "server", "params", "body", "content_type", "editors", "request",
                   "response", "query", "path", "encoded"}


def forms(op):
    """The call forms of op, as (name suffix, kind)."""
    return BODY_FORMS if op.body else (("", "plain"),)


def op_params(api, op, kind="plain"):
    """The C++ parameters after the context of one call form, in call order, and the matching
    argument names: path parameters, the params record, then the body record (json and
    wildcard forms) or the content type and the raw bytes (raw form)."""
    params, args = [], []
    for name, t in op.path_params:
        params.append("%s %s" % (path_param_type(api, t), ident(name)))
        args.append(ident(name))
    if op.query:
        params.append("const std::optional<%sParams>& params" % op.name)
        args.append("params")
    if kind == "raw":
        params += ["std::string_view content_type", "std::string body"]
        args += ["content_type", "std::move(body)"]
    elif op.body:
        params.append("const %s& body" % cxx_type(api, op.body))
        args.append("body")
    return params, args


def path_param_type(api, t):
    if t.name == "text" or t.name in api.enums:
        return "const std::string&"
    return cxx_type(api, t)


# ---------------------------------------------------------------------------------------------
# The operations table of the tests: every operation called once with sample arguments, with
# what the stand-in must receive (computed here, independently of the C++ runtime) and a
# sample reply for each typed status that must decode back to the sample.

SAMPLE_TEXT = "a b&c"        # a text or enumeration value
SAMPLE_PATH_TEXT = "t x/1"   # a text path parameter
SAMPLE_UUID = "0f8fad5b-d9cb-469f-a165-70867728950e"
SAMPLE_MILLIS = 1704153603500
SAMPLE_TIME = "2024-01-02T00:00:03.5Z"


def go_escape(text, keep, space=None):
    """text percent-encoded as Go's net/url does: letters, digits and keep stay, a space
    becomes space when given, every other byte %XX."""
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch.isascii() and (ch.isalnum() or ch in keep):
            out.append(ch)
        elif ch == " " and space:
            out.append(space)
        else:
            out.append("%%%02X" % byte)
    return "".join(out)


def go_query_escape(text):
    return go_escape(text, "-_.~", space="+")


def go_path_escape(text):
    return go_escape(text, "-_.~$&+:=@")


def sample_expr(api, t, depth="depth"):
    """A C++ expression of a sample value of t (every field of a record set)."""
    n = t.name
    if n == "list":
        return "%s{%s}" % (cxx_type(api, t), sample_expr(api, t.elem, depth))
    if n in ("text",) or n in api.enums:
        return "std::string(%s)" % cstr(SAMPLE_TEXT)
    return {
        "bool": "true",
        "int32": "int32_t{7}",
        "int64": "int64_t{7}",
        "millis": "int64_t{%d}" % SAMPLE_MILLIS,
        "float64": "0.5",
        "uuid": "SampleUUID()",
        "time": "SampleTime()",
        "email": 'std::string("ann@example.com")',
        "file": 'std::string("\\x01\\x02\\x03", 3)',
        "object": 'runtime::JSON{{"k", "v"}}',
        "any": 'runtime::JSON("v")',
        "textmap": 'runtime::TextMap{{"k", "v"}}',
        "ProblemDetails": "SampleProblem()",
    }.get(n) or "Sample_%s(%s + 1)" % (n, depth)


def sample_query_text(t):
    if t.name == "text":
        return SAMPLE_TEXT
    return {"bool": "true", "int32": "7", "int64": "7", "millis": str(SAMPLE_MILLIS),
            "float64": "0.5", "uuid": SAMPLE_UUID, "time": SAMPLE_TIME}.get(t.name, SAMPLE_TEXT)


def operations_table(api):
    out = ["// Generated by tools/apigen.py from the description files; do not edit.",
           "// The operations table of the tests (see OperationCase in",
           "// hub/clients/runtime/operations_testing.h): every operation, each of its call forms with",
           "// sample arguments and what the server must receive from it. Included at namespace scope",
           "// in a test.",
           "#pragma once",
           "",
           '#include "hub/clients/%s/%s.gen.h"' % (api.name, api.name),
           '#include "hub/clients/runtime/operations_testing.h"',
           "",
           "namespace operations_table {",
           "using namespace ::%s;" % api.namespace,
           "using ::tamblo::clients::runtime::testing::CallForm;",
           "using ::tamblo::clients::runtime::testing::kSampleRawContentType;",
           "using ::tamblo::clients::runtime::testing::OperationCase;",
           "using ::tamblo::clients::runtime::testing::Outcome;",
           "using ::tamblo::clients::runtime::testing::SampleProblem;",
           "using ::tamblo::clients::runtime::testing::SampleRawBody;",
           "using ::tamblo::clients::runtime::testing::SampleTime;",
           "using ::tamblo::clients::runtime::testing::SampleUUID;",
           "namespace codec = ::tamblo::clients::runtime::codec;",
           ""]
    for rec in api.order:
        out.append("inline %s Sample_%s(int depth);" % (rec.name, rec.name))
    out.append("")
    for rec in api.order:
        out.append("inline %s Sample_%s(int depth) {" % (rec.name, rec.name))
        out.append("  %s v;" % rec.name)
        out.append("  if (depth > 3) return v;  // records that hold lists of themselves")
        for f in rec.fields:
            out.append("  v.%s = %s;" % (f.name, sample_expr(api, f.type, "depth")))
        out.append("  return v;")
        out.append("}")
    out.append("")
    out.append("inline std::vector<OperationCase> All(const ClientWithResponses& api, const ::tamblo::Context& ctx) {")
    out.append("  std::vector<OperationCase> cases;")
    for op in api.ops.values():
        path = op.path
        args = []
        for pname, t in op.path_params:
            if t.name == "uuid":
                path = path.replace("{%s}" % pname, SAMPLE_UUID)
                args.append("SampleUUID()")
            elif t.name in ("int32", "int64"):
                path = path.replace("{%s}" % pname, "7")
                args.append("7")
            else:
                path = path.replace("{%s}" % pname, go_path_escape(SAMPLE_PATH_TEXT))
                args.append("std::string(%s)" % cstr(SAMPLE_PATH_TEXT))
        query = ""
        if op.query:
            pairs = []
            sets = []
            for field, qname, t in op.query:
                sets.append("p.%s = %s;" % (field, sample_expr(api, t, "0")))
                if t.name == "textmap":
                    pairs.append(("%s[k]" % qname, "v"))
                else:
                    pairs.append((qname, sample_query_text(t)))
            pairs.sort(key=lambda kv: kv[0].encode("utf-8"))
            query = "&".join("%s=%s" % (go_query_escape(k), go_query_escape(v)) for k, v in pairs)
            args.append("[&] { %sParams p; %s return p; }()" % (op.name, " ".join(sets)))
        replies = []
        checks = []
        for status, t in op.replies:
            replies.append("{%d, [&] { return runtime::Encode<%s>(%s).value(); }}" % (
                status, codec(api, t), sample_expr(api, t, "0")))
            checks.append("      if (r->JSON%d) o.decoded.push_back(*r->JSON%d == %s ? %d : -%d);" % (
                status, status, sample_expr(api, t, "0"), status, status))
        out.append("  cases.push_back(OperationCase{")
        out.append("    .name = %s, .method = %s, .path = %s, .query = %s," % (
            cstr(op.name), cstr(op.method), cstr(path), cstr(query)))
        out.append("    .replies = {%s}," % ", ".join(replies))
        out.append("    .forms = {")
        for suffix, kind in forms(op):
            form_args = list(args)
            if kind == "raw":
                form_args += ["std::string(kSampleRawContentType)", "SampleRawBody()"]
                content_type = "std::string(kSampleRawContentType)"
                body = "[]() -> std::optional<std::string> { return SampleRawBody(); }"
            elif op.body:
                form_args.append(sample_expr(api, op.body, "0"))
                content_type = cstr("application/*+json" if kind == "wildcard" else "application/json")
                body = "[&]() -> std::optional<std::string> { return runtime::Encode<%s>(%s).value(); }" % (
                    codec(api, op.body), sample_expr(api, op.body, "0"))
            else:
                content_type = '""'
                body = "[]() -> std::optional<std::string> { return std::nullopt; }"
            member = op.name + suffix
            call_args = ", ".join(["ctx"] + form_args)
            out.append("    CallForm{")
            out.append("      .name = %s, .content_type = %s," % (cstr(member), content_type))
            out.append("      .body = %s," % body)
            out.append("      .call = [&]() -> Outcome {")
            out.append("      auto r = api.%sWithResponse(%s);" % (member, call_args))
            out.append("      if (!r) return Outcome{.error = r.error()};")
            out.append("      Outcome o{.status = r->StatusCode()};")
            out.extend(checks)
            out.append("      return o;")
            out.append("    },")
            out.append("      .raw = [&]() -> ::tamblo::Result<runtime::HttpResponse> {")
            out.append("      const ClientInterface& raw = api;")
            out.append("      return raw.%s(%s);" % (member, call_args))
            out.append("    }},")
        out.append("  }});")
    out.append("  return cases;")
    out.append("}")
    out.append("}  // namespace operations_table")
    return out


def member_signature(api, op, suffix, kind, typed, owner=None):
    """The C++ signature of one call form of op (suffix and kind from forms()): the raw member
    (typed False) of ClientInterface, Client and ClientWithResponses, or the typed member of
    ClientWithResponses. owner None: as declared in the class, with the editors defaulted (the
    same default in every class, so a call means the same through any of them); else as defined
    out of the class owner."""
    params, _ = op_params(api, op, kind)
    result = "Result<%sResponse>" % op.name if typed else "Result<runtime::HttpResponse>"
    editors = "const Editors& editors" + (" = {}" if owner is None else "")
    return "%s %s%s%s%s(%s) const" % (result, owner or "", op.name, suffix,
                                      "WithResponse" if typed else "",
                                      ", ".join(["const Context& ctx"] + params + [editors]))


def raw_members(api):
    """Every raw member, as (full name, op, suffix, kind), in byte order of the full names."""
    members = [(op.name + suffix, op, suffix, kind) for op in api.ops.values() for suffix, kind in forms(op)]
    members.sort(key=lambda m: m[0].encode("utf-8"))
    return members


def generate(api, name, out_dir):
    ns = api.namespace
    recs = record_order(api)
    h, c, inc = [], [], []
    guard_note = "// Generated by tools/apigen.py from the description files; do not edit."
    h += [guard_note, "#pragma once", "", "#include <cstdint>", "#include <memory>", "#include <optional>",
          "#include <string>", "#include <string_view>", "#include <vector>", "",
          '#include "hub/clients/runtime/client.h"', '#include "hub/clients/runtime/codec.h"', "",
          "namespace %s {" % ns, "", "namespace runtime = ::tamblo::clients::runtime;",
          "using runtime::Editors;", ""]
    h.append("// Records.")
    for rec in recs:
        h.append("struct %s;" % rec.name)
    h.append("")
    for rec in recs:
        h.append("struct %s {" % rec.name)
        for f in rec.fields:
            t = cxx_type(api, f.type)
            if f.presence == "required":
                init = "{}" if f.type.name in ("bool", "int32", "int64", "float64", "millis") else ""
                h.append("  %s %s%s;" % (t, f.name, init))
            else:
                h.append("  std::optional<%s> %s;" % (t, f.name))
        h.append("")
        h.append("  friend bool operator==(const %s&, const %s&) = default;" % (rec.name, rec.name))
        h.append("};")
        h.append("void WriteJSON(runtime::Writer& w, const %s& v);" % rec.name)
        h.append("Status ReadJSON(const runtime::JSON& j, %s& v);" % rec.name)
        h.append("")

    # Records' code.
    c += [guard_note, '#include "%s.gen.h"' % name, "", "#include <array>", "#include <utility>", "",
          "namespace %s {" % ns, "", "namespace codec = ::tamblo::clients::runtime::codec;", ""]
    for rec in recs:
        c.append("void WriteJSON(runtime::Writer& w, const %s& v) {" % rec.name)
        c.append("  w.BeginObject();")
        for f in rec.fields:
            method = {"required": "Required", "optional": "Optional", "omitted": "Omitted"}[f.presence]
            c.append("  w.%s<%s>(%s, v.%s);" % (method, codec(api, f.type),
                                                cstr('"%s":' % f.key), f.name))
        c.append("  w.EndObject();")
        c.append("}")
        c.append("")
        c.append("Status ReadJSON(const runtime::JSON& j, %s& v) {" % rec.name)
        if rec.fields:
            c.append("  static constexpr std::array<std::string_view, %d> kKeys{%s};"
                     % (len(rec.fields), ", ".join(cstr(f.key) for f in rec.fields)))
            c.append("  return runtime::ReadObject(j, %s, kKeys, [&v](size_t i, const runtime::JSON& m) -> Status {"
                     % cstr(rec.name))
            c.append("    switch (i) {")
            for i, f in enumerate(rec.fields):
                fn = "ReadRequired" if f.presence == "required" else "ReadOptional"
                c.append("      case %d: return runtime::%s<%s>(m, v.%s);" % (i, fn, codec(api, f.type), f.name))
            c.append("    }")
            c.append("    return {};")
            c.append("  });")
        else:
            c.append("  static constexpr std::array<std::string_view, 0> kKeys{};")
            c.append("  return runtime::ReadObject(j, %s, kKeys, [](size_t, const runtime::JSON&) -> Status { return {}; });"
                     % cstr(rec.name))
        c.append("}")
        c.append("")

    # Params and reply records.
    h.append("// Query parameters and reply records of the operations.")
    for op in api.ops.values():
        if op.query:
            h.append("struct %sParams {" % op.name)
            for field, qname, t in op.query:
                h.append("  std::optional<%s> %s;  // \"%s\"" % (cxx_type(api, t), field, qname))
            h.append("};")
        h.append("struct %sResponse : runtime::ResponseBase {" % op.name)
        for status, t in op.replies:
            h.append("  std::optional<%s> JSON%d;" % (cxx_type(api, t), status))
        h.append("};")
        h.append("")

    # Request builders and parsers.
    h.append("// Request builders: the request of each operation against the base address server.")
    h.append("// An operation with a JSON body has three: New<Op>Request encodes the body record and sends")
    h.append("// it as \"application/json\", New<Op>RequestWithApplicationWildcardPlusJSONBody sends the")
    h.append("// same bytes as \"application/*+json\", and New<Op>RequestWithBody sends body as it is,")
    h.append("// under content_type.")
    for op in api.ops.values():
        for suffix, kind in forms(op):
            params, _ = op_params(api, op, kind)
            h.append("Result<runtime::Request> New%sRequest%s(%s);"
                     % (op.name, suffix, ", ".join(["std::string_view server"] + params)))
    h.append("")
    h.append("// Reply parsers: the reply record of each operation from its HTTP reply.")
    for op in api.ops.values():
        h.append("Result<%sResponse> Parse%sResponse(runtime::HttpResponse response);" % (op.name, op.name))
    h.append("")

    for op in api.ops.values():
        if op.body:
            # The JSON forms encode the record and hand the bytes to the WithBody builder.
            _, raw_args = op_params(api, op, "raw")
            for suffix, kind in forms(op):
                if kind == "raw":
                    continue
                params, _ = op_params(api, op, kind)
                c.append("Result<runtime::Request> New%sRequest%s(%s) {"
                         % (op.name, suffix, ", ".join(["std::string_view server"] + params)))
                c.append("  TAMBLO_ASSIGN_OR_RETURN(std::string encoded, runtime::Encode<%s>(body));" % codec(api, op.body))
                c.append("  return New%sRequestWithBody(%s);" % (
                    op.name, ", ".join(["server"] + raw_args[:-2] + [CONTENT_TYPES[kind], "std::move(encoded)"])))
                c.append("}")
                c.append("")
        kind = "raw" if op.body else "plain"
        params, _ = op_params(api, op, kind)
        c.append("Result<runtime::Request> New%sRequest%s(%s) {"
                 % (op.name, "WithBody" if op.body else "", ", ".join(["std::string_view server"] + params)))
        # The path, filled from the template.
        pieces = re.split(r"\{([^}]*)\}", op.path)
        expr = []
        for i, piece in enumerate(pieces):
            if i % 2 == 0:
                if piece:
                    expr.append(cstr(piece))
            else:
                t = dict(op.path_params)[piece]
                expr.append("runtime::PathSegment<%s>(%s)" % (codec(api, t), ident(piece)))
        c.append("  std::string path = %s;" % " + ".join(["std::string()"] + expr))
        c.append("  std::optional<runtime::Query> query;")
        if op.query:
            c.append("  if (params) {")
            c.append("    query.emplace();")
            for field, qname, t in op.query:
                c.append("    runtime::AddQuery<%s>(*query, %s, params->%s);" % (codec(api, t), cstr(qname), field))
            c.append("  }")
        if op.body:
            c.append("  return runtime::BuildRequest(server, %s, path, query,"
                     " runtime::RequestBody{std::string(content_type), std::move(body)});" % cstr(op.method))
        else:
            c.append("  return runtime::BuildRequest(server, %s, path, query, std::nullopt);" % cstr(op.method))
        c.append("}")
        c.append("")
        c.append("Result<%sResponse> Parse%sResponse(runtime::HttpResponse response) {" % (op.name, op.name))
        c.append("  %sResponse out;" % op.name)
        c.append("  runtime::TakeReply(out, std::move(response));")
        if op.replies:
            c.append("  if (!out.HasJSONContentType()) return out;")
            c.append("  switch (out.StatusCode()) {")
            for status, t in op.replies:
                c.append("    case %d: TAMBLO_RETURN_IF_ERROR(runtime::DecodeReply<%s>(out, out.JSON%d)); break;"
                         % (status, codec(api, t), status))
            c.append("    default: break;")
            c.append("  }")
        c.append("  return out;")
        c.append("}")
        c.append("")

    # The clients.
    members = raw_members(api)
    h.append("// The seam of the operation client: one method per operation and call form, in byte order")
    h.append("// of their names. An operation with a JSON body has three forms: <Op> encodes the body record")
    h.append("// and sends it as \"application/json\", <Op>WithApplicationWildcardPlusJSONBody sends the")
    h.append("// same bytes as \"application/*+json\", and <Op>WithBody sends the caller's bytes as they are")
    h.append("// under the caller's content type. Each builds the request (see the builders above), runs")
    h.append("// the editors and hands it to the sender, and returns the HTTP reply whatever its status.")
    h.append("// Client implements it; ClientWithResponses wraps any implementation and passes these")
    h.append("// methods through, so callers and tests may hold either as a ClientInterface.")
    h.append("// Implementations must be safe for concurrent use.")
    h.append("class ClientInterface {")
    h.append(" public:")
    h.append("  virtual ~ClientInterface() = default;")
    for _, op, suffix, kind in members:
        h.append("  virtual %s = 0;" % member_signature(api, op, suffix, kind, typed=False))
    h.append("};")
    h.append("")
    h.append("// The operation client: builds each request from Server(), runs the client's editors and")
    h.append("// then the call's, and hands it to Sender(). Built by NewClient; never changes afterwards,")
    h.append("// so it is safe for concurrent use.")
    h.append("class Client : public runtime::ClientBase, public ClientInterface {")
    h.append(" public:")
    h.append("  using runtime::ClientBase::ClientBase;")
    for _, op, suffix, kind in members:
        h.append("  %s override;" % member_signature(api, op, suffix, kind, typed=False))
    h.append("};")
    h.append("")
    h.append("// The typed client over a ClientInterface: its methods passed through unchanged, and for each")
    h.append("// a <member>WithResponse that makes the same call and reads and decodes the reply into the")
    h.append("// operation's reply record (Parse<Op>Response). Safe for concurrent use when the wrapped")
    h.append("// client is.")
    h.append("class ClientWithResponses : public ClientInterface {")
    h.append(" public:")
    h.append("  // Wraps client, which must not be null; server is the base address it sends to, as")
    h.append("  // Server() reports it (empty when unknown).")
    h.append("  explicit ClientWithResponses(std::shared_ptr<const ClientInterface> client,")
    h.append("                               std::string server = {});")
    h.append("")
    h.append("  // The base address of the wrapped client, as given at construction.")
    h.append("  const std::string& Server() const { return server_; }")
    h.append("")
    for _, op, suffix, kind in members:
        h.append("  %s override;" % member_signature(api, op, suffix, kind, typed=False))
    h.append("")
    for op in api.ops.values():
        for suffix, kind in forms(op):
            h.append("  %s;" % member_signature(api, op, suffix, kind, typed=True))
    h.append("")
    h.append(" private:")
    h.append("  const std::shared_ptr<const ClientInterface> client_;")
    h.append("  const std::string server_;")
    h.append("};")
    h.append("")
    h.append("// A client over server with the options applied in order (see runtime::ClientOption).")
    h.append("Result<std::shared_ptr<Client>> NewClient(std::string server, const std::vector<runtime::ClientOption>& options = {});")
    h.append("Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server, const std::vector<runtime::ClientOption>& options = {});")
    h.append("")
    h.append("}  // namespace %s" % ns)

    for _, op, suffix, kind in members:
        _, args = op_params(api, op, kind)
        c.append("%s {" % member_signature(api, op, suffix, kind, typed=False, owner="Client::"))
        c.append("  TAMBLO_ASSIGN_OR_RETURN(runtime::Request request, New%sRequest%s(%s));"
                 % (op.name, suffix, ", ".join(["Server()"] + args)))
        c.append("  return Send(ctx, std::move(request), editors);")
        c.append("}")
        c.append("")
    c.append("ClientWithResponses::ClientWithResponses(std::shared_ptr<const ClientInterface> client,")
    c.append("                                         std::string server)")
    c.append("    : client_(std::move(client)), server_(std::move(server)) {}")
    c.append("")
    for _, op, suffix, kind in members:
        _, args = op_params(api, op, kind)
        c.append("%s {" % member_signature(api, op, suffix, kind, typed=False, owner="ClientWithResponses::"))
        c.append("  return client_->%s%s(%s);" % (op.name, suffix, ", ".join(["ctx"] + args + ["editors"])))
        c.append("}")
        c.append("")
    for op in api.ops.values():
        for suffix, kind in forms(op):
            _, args = op_params(api, op, kind)
            c.append("%s {" % member_signature(api, op, suffix, kind, typed=True, owner="ClientWithResponses::"))
            c.append("  TAMBLO_ASSIGN_OR_RETURN(runtime::HttpResponse response, client_->%s%s(%s));"
                     % (op.name, suffix, ", ".join(["ctx"] + args + ["editors"])))
            c.append("  return Parse%sResponse(std::move(response));" % op.name)
            c.append("}")
            c.append("")
    c.append("Result<std::shared_ptr<Client>> NewClient(std::string server, const std::vector<runtime::ClientOption>& options) {")
    c.append("  return runtime::NewClientOf<Client>(std::move(server), options);")
    c.append("}")
    c.append("Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server, const std::vector<runtime::ClientOption>& options) {")
    c.append("  TAMBLO_ASSIGN_OR_RETURN(std::shared_ptr<Client> client, NewClient(std::move(server), options));")
    c.append("  std::string base = client->Server();")
    c.append("  return std::make_shared<ClientWithResponses>(std::move(client), std::move(base));")
    c.append("}")
    c.append("")
    c.append("}  // namespace %s" % ns)

    inc.extend(operations_table(api))

    os.makedirs(out_dir, exist_ok=True)
    for fname, lines in (("%s.gen.h" % name, h), ("%s.gen.cpp" % name, c),
                         ("%s_operations.gen.inc" % name, inc)):
        text = "\n".join(lines) + "\n"
        target = os.path.join(out_dir, fname)
        with open(target + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(target + ".tmp", target)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p_check = sub.add_parser("check")
    p_check.add_argument("files", nargs="+")
    p_gen = sub.add_parser("generate")
    p_gen.add_argument("--namespace", required=True)
    p_gen.add_argument("--name", required=True)
    p_gen.add_argument("--out", required=True)
    p_gen.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    try:
        api = parse_files(sorted(args.files))
        if args.command == "check":
            api.namespace = "check"
            record_order(api)
            print("%d operations, %d records, %d enumerations"
                  % (len(api.ops), len(api.records), len(api.enums)))
            return 0
        api.namespace = args.namespace
        api.name = args.name
        generate(api, args.name, args.out)
        return 0
    except DescError as e:
        print(e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
