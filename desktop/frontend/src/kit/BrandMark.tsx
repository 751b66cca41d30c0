// The product's mark on sign-in and splash screens: the app's initial on the accent colour.
export function BrandMark({ size = 40 }: { size?: number }) {
  return (
    <svg className="brand-mark" width={size} height={size} viewBox="0 0 40 40" aria-hidden="true">
      <rect width="40" height="40" rx="11" fill="var(--accent-9)" />
      <circle cx="19" cy="19" r="8.5" fill="none" stroke="var(--accent-contrast)" strokeWidth="3.4" />
      <path d="M23.5 23.5 L29 29" stroke="var(--accent-contrast)" strokeWidth="3.4" strokeLinecap="round" />
    </svg>
  );
}
