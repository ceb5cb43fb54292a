// A stand-in for the shell's bridge object: records every call and lets the test answer
// each one when it likes, and deliver events.
import type { TracklumeBridge } from "../bridge";

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
  resolve(value: unknown): void;
  reject(error: string): void;
}

export interface FakeBridge extends TracklumeBridge {
  calls: Call[];
  /** Calls of one command, in order. */
  callsOf(cmd: string): Call[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** Answers every call of `cmd` made from now on with `value` (or a function of the args). */
  autoAnswer(cmd: string, value: unknown | ((args: Record<string, unknown> | undefined) => unknown)): void;
}

export function installFakeBridge(): FakeBridge {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const auto = new Map<string, unknown>();
  const fake: FakeBridge = {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        calls.push({ cmd, args, resolve, reject });
        if (auto.has(cmd)) {
          const v = auto.get(cmd);
          resolve(typeof v === "function" ? (v as (a: unknown) => unknown)(args) : v);
        }
      });
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    autoAnswer(cmd, value) {
      auto.set(cmd, value);
    },
    convertFileSrc: (path) => "tracklume-asset://localhost/" + encodeURIComponent(path),
    window: {
      startDragging: async () => {},
      toggleMaximize: async () => {},
      minimize: async () => {},
      maximize: async () => {},
      close: async () => {},
    },
    openUrl: async () => {},
  };
  window.__TRACKLUME__ = fake;
  return fake;
}

/** Lets pending promise callbacks run. */
export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
