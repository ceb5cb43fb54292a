/** A thin bar filled to `percent` (0–100). */
export function ProgressBar({ percent }: { percent: number }) {
  return (
    <div className="h-2 w-full overflow-hidden rounded-full bg-muted">
      <div className="h-full bg-emerald-500 transition-[width]" style={{ width: `${percent}%` }} />
    </div>
  );
}
