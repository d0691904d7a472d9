export type Platform = "desktop" | "android" | "ios";
export type UpdateChannel = "self" | "store" | "none";

export interface Capabilities {
  file_manager: boolean;
  tray: boolean;
  autostart: boolean;
  updates: UpdateChannel;
  browser_capture: boolean;
  mcp: boolean;
  quit: boolean;
  folder_picker: boolean;
  share_intake: boolean;
  haptics: boolean;
  icon_service: boolean;
}

export interface AppInfo {
  platform: Platform;
  capabilities: Capabilities;
}

// The record the native side publishes; undefined only when the page runs outside the
// application (for example in a plain browser during development).
export function platformRecord(): AppInfo | undefined {
  return window.__NORAL__;
}
