/** The engine's reasoning for a playlist, folded away until opened. */
export function AiReasoning({ text }: { text: string }) {
  return (
    <details className="rounded-md border border-border px-3 py-2 text-sm">
      <summary className="cursor-pointer">AI reasoning</summary>
      <p className="mt-2 whitespace-pre-wrap text-muted-foreground">{text}</p>
    </details>
  );
}
