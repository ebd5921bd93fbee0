export function Logo(props: { size?: number }) {
  const s = props.size ?? 28;
  return (
    <svg width={s} height={s} viewBox="0 0 32 32" aria-hidden="true" class="logo">
      <rect x="1" y="1" width="30" height="30" rx="8" fill="var(--accent)" />
      <circle cx="16" cy="16" r="8" fill="none" stroke="#fff" stroke-width="3" />
      <circle cx="16" cy="16" r="3" fill="#fff" />
      <circle cx="24.5" cy="7.5" r="2" fill="#fff" />
    </svg>
  );
}
