// The object the application shell injects before the page's scripts run.
export interface TracklumeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  convertFileSrc(path: string): string;
  window: {
    startDragging(): Promise<void>;
    toggleMaximize(): Promise<void>;
    minimize(): Promise<void>;
    maximize(): Promise<void>;
    close(): Promise<void>;
  };
  openUrl(url: string): Promise<void>;
}

declare global {
  interface Window {
    __TRACKLUME__?: TracklumeBridge;
  }
}
