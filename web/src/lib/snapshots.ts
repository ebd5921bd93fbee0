import { useEffect, useState } from "preact/hooks";
import { getToken } from "./storage";

// The hub serves its thumbnails ("/snapshots/...") only to callers with the token the API takes,
// which an <img> or a CSS background cannot send. So the picture is fetched with the token and
// shown through an object URL, released again when the address changes or the element goes.
// An address anywhere else is used as it stands and never gets the token.

export function isHubSnapshot(url: string): boolean {
  return url.startsWith("/snapshots/");
}

// The picture at url (a hub thumbnail), or null when the hub has none (yet) or refused it.
export async function fetchSnapshot(url: string, signal?: AbortSignal): Promise<Blob | null> {
  const headers: Record<string, string> = {};
  const token = getToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(url, { headers, signal, cache: "no-store" });
  if (!res.ok) return null;
  return await res.blob();
}

// The address to show the picture of url under: an object URL for a hub thumbnail once it has
// arrived, url itself for any other address; undefined while loading and when there is none.
export function useSnapshot(url: string | undefined): string | undefined {
  const [shown, setShown] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (!url || !isHubSnapshot(url)) {
      setShown(url || undefined);
      return;
    }
    const ctrl = new AbortController();
    let objectURL: string | undefined;
    setShown(undefined);
    fetchSnapshot(url, ctrl.signal)
      .then((blob) => {
        if (!blob || ctrl.signal.aborted) return;
        objectURL = URL.createObjectURL(blob);
        setShown(objectURL);
      })
      .catch(() => {
        // No picture: the card shows its placeholder.
      });
    return () => {
      ctrl.abort();
      if (objectURL) URL.revokeObjectURL(objectURL);
    };
  }, [url]);
  return shown;
}
