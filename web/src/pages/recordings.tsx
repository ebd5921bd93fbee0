import { useEffect, useState } from "preact/hooks";
import { get } from "../lib/api";
import { track } from "../lib/analytics";
import type { HubChannel } from "../lib/types";
import { t } from "../i18n";
import { Button, ErrorNotice, Select, Spinner, TextInput, useLoad } from "../components/ui";

const PAGE_SIZE = 20;

export interface Recording {
  id?: string;
  name?: string;
  status?: string;
  hubChannelId?: string;
  assetIds?: string[];
  createdAt?: number | string;
  time?: number | string;
  aiResult?: unknown;
  result?: unknown;
  [k: string]: unknown;
}

interface Page {
  items?: Recording[];
  totalItems?: number;
  totalPages?: number;
}

export interface Filters {
  from: string;
  to: string;
  hubChannelId: string;
  status: string;
}

export function recordingsQuery(f: Filters, page: number): string {
  const q = new URLSearchParams({ pageNumber: String(page), pageSize: String(PAGE_SIZE) });
  if (f.hubChannelId) q.set("hubChannelId", f.hubChannelId);
  if (f.status) q.set("status", f.status);
  if (f.from) q.set("dateFrom", f.from);
  if (f.to) q.set("dateTo", f.to);
  return `/results/paged?${q}`;
}

function hasAIResult(r: Recording): boolean {
  const v = r.aiResult ?? r.result;
  return v != null && v !== "" && !(typeof v === "object" && Object.keys(v as object).length === 0);
}

function when(r: Recording): string {
  const v = r.createdAt ?? r.time;
  if (v == null) return "";
  const d = new Date(typeof v === "number" ? v : String(v));
  return isNaN(d.getTime()) ? String(v) : d.toLocaleString();
}

export function RecordingsPage() {
  const channels = useLoad(() => get<HubChannel[]>("/hub-channels"));
  const [draft, setDraft] = useState<Filters>({ from: "", to: "", hubChannelId: "", status: "" });
  const [filters, setFilters] = useState<Filters>(draft);
  const [items, setItems] = useState<Recording[]>([]);
  const [page, setPage] = useState(1);
  const [totals, setTotals] = useState({ items: 0, pages: 0 });
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [playing, setPlaying] = useState<{ key: string; url: string } | null>(null);

  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    get<Page>(recordingsQuery(filters, page))
      .then((p) => {
        if (!live) return;
        setItems((old) => (page === 1 ? p?.items ?? [] : [...old, ...(p?.items ?? [])]));
        setTotals({ items: Number(p?.totalItems ?? 0), pages: Number(p?.totalPages ?? 0) });
      })
      .catch((e) => live && setError(e))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [filters, page]);

  const apply = (e: Event) => {
    e.preventDefault();
    setPage(1);
    setFilters({ ...draft });
  };
  const play = async (r: Recording, key: string) => {
    const asset = r.assetIds?.[0];
    if (!asset) return;
    setError(null);
    try {
      const url = await get<string>(`/assets/download-url?assetId=${encodeURIComponent(asset)}`);
      setPlaying({ key, url: String(url).trim() });
      track("recording_played", { has_ai_result: hasAIResult(r) });
    } catch (e) {
      setError(e);
    }
  };
  const names = new Map((channels.data ?? []).map((c) => [c.id, c.name]));
  const set = (k: keyof Filters) => (v: string) => setDraft({ ...draft, [k]: v });

  return (
    <section>
      <div class="page-head">
        <h1>{t("recordings.title")}</h1>
      </div>
      <form class="filters" onSubmit={apply}>
        <TextInput label={t("recordings.from")} type="date" value={draft.from} onInput={set("from")} />
        <TextInput label={t("recordings.to")} type="date" value={draft.to} onInput={set("to")} />
        <Select
          label={t("recordings.camera")}
          value={draft.hubChannelId}
          onChange={set("hubChannelId")}
          options={[{ value: "", label: t("recordings.allCameras") }, ...(channels.data ?? []).map((c) => ({ value: c.id, label: c.name }))]}
        />
        <Select
          label={t("recordings.status")}
          value={draft.status}
          onChange={set("status")}
          options={[{ value: "", label: t("recordings.anyStatus") }, ...["done", "processing", "failed"].map((s) => ({ value: s, label: s }))]}
        />
        <Button type="submit">{t("recordings.apply")}</Button>
      </form>
      <ErrorNotice error={error} />
      {!loading && items.length === 0 && !error && <p class="empty">{t("recordings.empty")}</p>}
      <ul class="list recordings">
        {items.map((r, i) => {
          const key = r.id ?? `${i}`;
          return (
            <li class="list-item recording">
              <div class="recording-main">
                <strong>{r.name || names.get(r.hubChannelId ?? "") || key}</strong>
                <span class="muted">
                  {when(r)} {r.hubChannelId && names.get(r.hubChannelId) ? `· ${names.get(r.hubChannelId)}` : ""}
                </span>
                {r.status && <span class="badge">{r.status}</span>}
              </div>
              {r.assetIds?.length ? (
                <Button variant="ghost" onClick={() => play(r, key)}>
                  {t("recordings.play")}
                </Button>
              ) : (
                <span class="muted">{t("recordings.noClip")}</span>
              )}
              {playing?.key === key && (
                <video class="player" src={playing.url} controls autoPlay playsInline>
                  <track kind="captions" />
                </video>
              )}
            </li>
          );
        })}
      </ul>
      {loading && <Spinner />}
      {items.length > 0 && (
        <div class="row-between">
          <span class="muted">{t("recordings.count", { shown: items.length, total: totals.items })}</span>
          {page < totals.pages && (
            <Button variant="ghost" busy={loading} onClick={() => setPage((p) => p + 1)}>
              {t("recordings.loadMore")}
            </Button>
          )}
        </div>
      )}
    </section>
  );
}
