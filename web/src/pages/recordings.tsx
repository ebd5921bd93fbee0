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
  assetIds?: string[];
  time?: number | string;
  analysisResultJson?: unknown;
  analysisResultJSON?: unknown;
  analysisResult?: unknown;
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

// The hub channels the camera filter offers: results belong to a workflow, so a hub channel
// without one has none, and the local API refuses to page its results.
export function filterableChannels(channels: HubChannel[] | null | undefined): HubChannel[] {
  return (channels ?? []).filter((c) => !!c.externalWorkflowId);
}

// The status values a result record carries.
export const RESULT_STATUSES = ["Pending", "Success", "Failed"] as const;

// A result has an analysis when any of its analysis fields is neither null nor the empty text.
export function hasAIResult(r: Recording): boolean {
  return [r.analysisResultJson, r.analysisResultJSON, r.analysisResult].some((v) => v != null && v !== "");
}

// The moment a result carries in "time", or null without a readable one.
export function recordingTime(r: Recording): Date | null {
  const v = r.time;
  if (v == null || v === "") return null;
  const d = new Date(typeof v === "number" ? v : String(v));
  return isNaN(d.getTime()) ? null : d;
}

// Why the player cannot show a clip: the browser cannot decode its video ("format"; "hevc" when
// that is because it plays no H.265, the hub's recording format), or it could not load it.
export type Unplayable = "hevc" | "format" | "load";

// The reason for a player whose media failed with code (MediaError's, 0: it loaded but has no
// picture), given whether the browser says it may play H.265 in MP4.
export function unplayableReason(code: number, playsHevc: boolean): Unplayable {
  if (code === 1 || code === 2) return "load";
  return playsHevc ? "format" : "hevc";
}

// Whether this browser says it may play H.265 in MP4 (canPlayType answers "" for no).
export function playsHevc(v: Pick<HTMLVideoElement, "canPlayType">): boolean {
  return ['video/mp4; codecs="hvc1"', 'video/mp4; codecs="hev1"'].some((type) => v.canPlayType(type) !== "");
}

// The player of one clip; when the browser cannot show it, a notice says why and offers the
// clip's own address (the one the player was given) to download.
function Player(props: { url: string }) {
  const [why, setWhy] = useState<Unplayable | null>(null);
  useEffect(() => setWhy(null), [props.url]);
  const failed = (v: HTMLVideoElement, code: number) => setWhy(unplayableReason(code, playsHevc(v)));
  return (
    <>
      <video
        class="player"
        src={props.url}
        controls
        autoPlay
        playsInline
        hidden={why !== null}
        onError={(e) => {
          const v = e.currentTarget as HTMLVideoElement;
          failed(v, v.error?.code ?? 4);
        }}
        onLoadedMetadata={(e) => {
          // A clip whose video track the browser cannot decode may still load, with no picture.
          const v = e.currentTarget as HTMLVideoElement;
          if (v.videoWidth === 0 && v.videoHeight === 0) failed(v, 0);
        }}
      >
        <track kind="captions" />
      </video>
      {why && (
        <div class="notice notice-error clip-notice" role="alert">
          <p>{t(`recordings.unplayable.${why}`)}</p>
          <a class="btn btn-ghost" href={props.url} download target="_blank" rel="noopener noreferrer">
            {t("recordings.download")}
          </a>
        </div>
      )}
    </>
  );
}

function when(r: Recording): string {
  const d = recordingTime(r);
  if (d) return d.toLocaleString();
  return r.time == null ? "" : String(r.time);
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
          options={[{ value: "", label: t("recordings.allCameras") }, ...filterableChannels(channels.data).map((c) => ({ value: c.id, label: c.name }))]}
        />
        <Select
          label={t("recordings.status")}
          value={draft.status}
          onChange={set("status")}
          options={[{ value: "", label: t("recordings.anyStatus") }, ...RESULT_STATUSES.map((s) => ({ value: s, label: s }))]}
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
                <strong>{r.name || key}</strong>
                <span class="muted">{when(r)}</span>
                {r.status && <span class="badge">{r.status}</span>}
              </div>
              {r.assetIds?.length ? (
                <Button variant="ghost" onClick={() => play(r, key)}>
                  {t("recordings.play")}
                </Button>
              ) : (
                <span class="muted">{t("recordings.noClip")}</span>
              )}
              {playing?.key === key && <Player url={playing.url} />}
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
