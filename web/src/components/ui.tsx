import type { ComponentChildren, JSX } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import { ApiError } from "../lib/api";
import { rangeRefusal } from "../lib/fields";

export function Button(
  props: JSX.IntrinsicElements["button"] & { variant?: "primary" | "ghost" | "danger"; busy?: boolean },
) {
  const { variant = "primary", busy, class: cls, children, disabled, ...rest } = props;
  return (
    <button
      type="button"
      class={`btn btn-${variant} ${cls ?? ""}`}
      disabled={disabled || busy}
      aria-busy={busy ? "true" : undefined}
      {...rest}
    >
      {busy && <span class="spinner" aria-hidden="true" />}
      {children}
    </button>
  );
}

export function Field(props: {
  label: string;
  help?: string;
  error?: string;
  children: (id: string, describedBy?: string) => ComponentChildren;
}) {
  const id = useId();
  const helpId = props.help || props.error ? `${id}-help` : undefined;
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      {props.children(id, helpId)}
      {props.error ? (
        <p class="field-error" id={helpId} role="alert">
          {props.error}
        </p>
      ) : (
        props.help && (
          <p class="field-help" id={helpId}>
            {props.help}
          </p>
        )
      )}
    </div>
  );
}

export function TextInput(props: {
  label: string;
  value: string;
  onInput: (v: string) => void;
  type?: "text" | "email" | "password" | "date" | "time";
  help?: string;
  error?: string;
  required?: boolean;
  autoComplete?: string;
  inputMode?: "numeric" | "decimal" | "text" | "email";
}) {
  return (
    <Field label={props.label} help={props.help} error={props.error}>
      {(id, describedBy) => (
        <input
          {...({
            id,
            class: "input",
            type: props.type ?? "text",
            value: props.value,
            required: props.required,
            autoComplete: props.autoComplete,
            inputMode: props.inputMode,
            "aria-describedby": describedBy,
            "aria-invalid": props.error ? "true" : undefined,
            onInput: (e: Event) => props.onInput((e.target as HTMLInputElement).value),
          } as JSX.IntrinsicElements["input"])}
        />
      )}
    </Field>
  );
}

export function Switch(props: { label: string; help?: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  const id = useId();
  return (
    <div class="switch-row">
      <div>
        <label for={id} class="switch-label">
          {props.label}
        </label>
        {props.help && <p class="field-help">{props.help}</p>}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        class="switch"
        aria-checked={props.checked ? "true" : "false"}
        disabled={props.disabled}
        onClick={() => props.onChange(!props.checked)}
      >
        <span class="switch-knob" aria-hidden="true" />
      </button>
    </div>
  );
}

export function TextArea(props: { label: string; value: string; onInput: (v: string) => void; help?: string; required?: boolean; rows?: number; maxLength?: number }) {
  return (
    <Field label={props.label} help={props.help}>
      {(id, describedBy) => (
        <textarea
          id={id}
          class="input"
          rows={props.rows ?? 4}
          maxLength={props.maxLength}
          required={props.required}
          value={props.value}
          aria-describedby={describedBy}
          onInput={(e) => props.onInput((e.target as HTMLTextAreaElement).value)}
        />
      )}
    </Field>
  );
}

export function Select(props: {
  label: string;
  value: string;
  options: { value: string; label: string }[];
  onChange: (v: string) => void;
}) {
  return (
    <Field label={props.label}>
      {(id) => (
        <select id={id} class="input" value={props.value} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
          {props.options.map((o) => (
            <option value={o.value}>{o.label}</option>
          ))}
        </select>
      )}
    </Field>
  );
}

// Tabs with the arrow-key behaviour of a tab list.
export function Tabs<K extends string>(props: {
  label: string;
  tabs: { key: K; label: string }[];
  active: K;
  onChange: (k: K) => void;
}) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const idx = props.tabs.findIndex((x) => x.key === props.active);
  const onKey = (e: KeyboardEvent) => {
    let n = idx;
    if (e.key === "ArrowRight") n = (idx + 1) % props.tabs.length;
    else if (e.key === "ArrowLeft") n = (idx - 1 + props.tabs.length) % props.tabs.length;
    else if (e.key === "Home") n = 0;
    else if (e.key === "End") n = props.tabs.length - 1;
    else return;
    e.preventDefault();
    props.onChange(props.tabs[n].key);
    refs.current[n]?.focus();
  };
  return (
    <div class="tabs" role="tablist" aria-label={props.label} onKeyDown={onKey}>
      {props.tabs.map((tab, i) => (
        <button
          ref={(el) => {
            refs.current[i] = el;
          }}
          type="button"
          role="tab"
          id={`tab-${tab.key}`}
          aria-controls={`panel-${tab.key}`}
          aria-selected={tab.key === props.active ? "true" : "false"}
          tabIndex={tab.key === props.active ? 0 : -1}
          class="tab"
          onClick={() => props.onChange(tab.key)}
        >
          {tab.label}
        </button>
      ))}
    </div>
  );
}

export function TabPanel(props: { tab: string; children: ComponentChildren }) {
  return (
    <div role="tabpanel" id={`panel-${props.tab}`} aria-labelledby={`tab-${props.tab}`} class="panel" tabIndex={0}>
      {props.children}
    </div>
  );
}

export function Notice(props: { kind?: "error" | "ok" | "info"; children: ComponentChildren }) {
  return (
    <div class={`notice notice-${props.kind ?? "info"}`} role={props.kind === "error" ? "alert" : "status"}>
      {props.children}
    </div>
  );
}

export function ErrorNotice(props: { error: unknown }) {
  if (!props.error) return null;
  const msg = props.error instanceof Error ? props.error.message : String(props.error);
  return <Notice kind="error">{t("common.error", { msg })}</Notice>;
}

// A modal dialog on the native <dialog>: focus stays inside and Escape closes it.
export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren }) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal?.();
    return () => d?.close?.();
  }, []);
  return (
    <dialog
      ref={ref}
      class="dialog"
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        props.onClose();
      }}
    >
      <div class="dialog-head">
        <h2 id={titleId}>{props.title}</h2>
        <button type="button" class="icon-btn" aria-label={t("common.close")} onClick={props.onClose}>
          ×
        </button>
      </div>
      <div class="dialog-body">{props.children}</div>
    </dialog>
  );
}

// Loads once on mount (and on reload()), keeping the last value while reloading.
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[] = []) {
  const [state, setState] = useState<{ data?: T; error?: unknown; loading: boolean }>({ loading: true });
  const [n, setN] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    fn().then(
      (data) => live && setState({ data, loading: false }),
      (error) => live && setState((s) => ({ ...s, error, loading: false })),
    );
    return () => {
      live = false;
    };
  }, [...deps, n]);
  return { ...state, reload: () => setN((x) => x + 1), set: (data: T) => setState({ data, loading: false }) };
}

export function Spinner() {
  return (
    <div class="loading" role="status">
      <span class="spinner" aria-hidden="true" />
      {t("common.loading")}
    </div>
  );
}

export type Msg = { kind: "ok" | "error"; text: string } | null;

// A refusal of one field of a form, shown beside that field: its key and the text.
export type FieldMsg = { field: string; text: string } | null;

// Runs one action of a form: busy while it runs, then the given success text or the error.
// With fields (the keys of the form's fields), a 400 that refuses one of them for its range is
// the field's error (fieldMsg), shown beside it alone; every other failure is the form's msg.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<Msg>(null);
  const [fieldMsg, setFieldMsg] = useState<FieldMsg>(null);
  const run = async (fn: () => Promise<unknown>, okText?: string, fields?: readonly string[]): Promise<boolean> => {
    setBusy(true);
    setMsg(null);
    setFieldMsg(null);
    try {
      await fn();
      if (okText) setMsg({ kind: "ok", text: okText });
      return true;
    } catch (e) {
      const refused = fields && e instanceof ApiError && e.status === 400 ? rangeRefusal(e.message, fields) : null;
      if (refused) setFieldMsg({ field: refused.field, text: t("common.range", { low: refused.low, high: refused.high }) });
      else setMsg({ kind: "error", text: t("common.error", { msg: (e as Error).message }) });
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, msg, fieldMsg, run, setMsg };
}

export function MsgNotice(props: { msg: Msg }) {
  return props.msg ? <Notice kind={props.msg.kind}>{props.msg.text}</Notice> : null;
}
