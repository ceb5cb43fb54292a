import { cn } from "../lib/cn";
import { Card, CardContent } from "./Card";

/** A failure shown as a card of its own. */
export function ErrorCard({ text, className }: { text: string; className?: string }) {
  return (
    <Card className={cn("border-red-500/50", className)} role="alert" data-error-card>
      <CardContent className="break-words pt-5 text-sm text-red-400">{text}</CardContent>
    </Card>
  );
}

/** A failure shown as a line inside a card. */
export function ErrorLine({ text }: { text: string }) {
  return (
    <p className="break-words text-sm text-red-400" role="alert">
      {text}
    </p>
  );
}
