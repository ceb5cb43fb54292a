export { scanStore } from "./scanStore";
export { dupStore } from "./dupStore";
export { aiStore } from "./aiStore";
export { rekordboxStore } from "./rekordboxStore";
export { useStore } from "./useStore";
