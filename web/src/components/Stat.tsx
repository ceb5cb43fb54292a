import type { ReactNode } from "react";
import { Card } from "./Card";

export function Stat({ label, value, hint }: { label: ReactNode; value: ReactNode; hint?: ReactNode }) {
  return (
    <Card className="p-5" data-stat>
      <div className="text-xs font-medium uppercase tracking-wide text-muted-foreground">{label}</div>
      <div className="mt-1 text-3xl font-semibold tabular-nums" data-stat-value>
        {value}
      </div>
      {hint != null && hint !== "" ? (
        <div className="mt-1 text-xs text-muted-foreground" data-stat-hint>
          {hint}
        </div>
      ) : null}
    </Card>
  );
}
