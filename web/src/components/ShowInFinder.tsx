import { FolderOpen } from "lucide-react";
import { revealInFinder } from "../api";
import { Button } from "./Button";

/** Shows `path` in the file manager; a failure shows nothing. */
export function revealQuietly(path: string) {
  revealInFinder(path).catch(() => {});
}

export function ShowInFinderButton({ onClick }: { onClick(): void }) {
  return (
    <Button variant="outline" size="sm" onClick={onClick}>
      <FolderOpen aria-hidden />
      Show in Finder
    </Button>
  );
}

/** "Saved to <path>" with its Show in Finder button; `name` names their `data-<name>-saved` and `data-<name>-path` hooks. */
export function SavedTo({
  path,
  name,
  onReveal = revealQuietly,
}: {
  path: string;
  name: string;
  onReveal?(path: string): void;
}) {
  return (
    <div className="flex items-center justify-between gap-4" {...{ [`data-${name}-saved`]: true }}>
      <div className="min-w-0 text-sm text-emerald-400">
        Saved to <code className="break-all font-mono" {...{ [`data-${name}-path`]: true }}>{path}</code>
      </div>
      <ShowInFinderButton onClick={() => onReveal(path)} />
    </div>
  );
}
