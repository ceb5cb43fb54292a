import { useEffect, type DependencyList } from "react";

/**
 * Asks `ask` when the component mounts and again whenever `deps` change, and hands the answer
 * to `done` (a failure to `failed`, else it is dropped), unless the component has gone or
 * asked again since.
 */
export function useAnswer<T>(
  ask: () => Promise<T>,
  done: (value: T) => void,
  deps: DependencyList,
  failed: (error: unknown) => void = () => {},
): void {
  useEffect(() => {
    let live = true;
    ask().then(
      (v) => live && done(v),
      (e) => live && failed(e),
    );
    return () => {
      live = false;
    };
  }, deps);
}
