// The page's only way to the window shell: commands, events and the shell's own services.
// Every other module goes through these functions, never through window.__NUVEX__ itself.
import { errorText } from '../lib/errorText'
import type { ArgsParam, CommandAnswer, CommandName, EventMap, EventName } from './commands'

/** A file-type filter of the open and save dialogs. */
export interface DialogFilter {
  name: string
  extensions: string[]
}

/** Options of the open and save dialogs. */
export interface DialogOptions {
  /** Folder or file the dialog starts at; for the save dialog, the suggested file name. */
  defaultPath?: string
  filters?: DialogFilter[]
  title?: string
}

/** Ends one subscription. */
export type UnlistenFn = () => void

/** Receives the payload of one event. */
export type EventHandler<T = unknown> = (payload: T) => void

/** What the shell's document-start script puts on window before the page runs. */
export interface ShellBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>
  service(name: string, args?: unknown): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): () => void
}

declare global {
  interface Window {
    __NUVEX__?: ShellBridge
  }
}

/** Answer of a call made while the page runs outside the window shell. */
export const BRIDGE_MISSING = 'the window bridge is not available'

function bridge(): ShellBridge {
  const found = window.__NUVEX__
  if (!found) throw BRIDGE_MISSING
  return found
}

// Runs one bridge call and rejects with plain text only, so callers can show it as it is.
async function call<T>(run: (b: ShellBridge) => Promise<unknown>): Promise<T> {
  try {
    return (await run(bridge())) as T
  } catch (reason) {
    throw errorText(reason)
  }
}

/** Calls a backend command; rejects with the command's error text. */
export function invoke<K extends CommandName>(cmd: K, ...[args]: ArgsParam<K>): Promise<CommandAnswer<K>> {
  return call<CommandAnswer<K>>((b) => b.invoke(cmd, args ?? {}))
}

/** Subscribes to one event; rejects (with the reason) when the subscription cannot be made. */
export async function listen<E extends EventName>(event: E, handler: EventHandler<EventMap[E]>): Promise<UnlistenFn> {
  try {
    return bridge().listen(event, handler as (payload: unknown) => void)
  } catch (reason) {
    throw errorText(reason)
  }
}

/** The application version, e.g. "0.1.9". */
export function getVersion(): Promise<string> {
  return call<string>((b) => b.service('app.version'))
}

/** Shows the native open dialog; the chosen path, or null when cancelled. */
export function openDialog(options: DialogOptions = {}): Promise<string | null> {
  return call<string | null>((b) => b.service('dialog.open', options))
}

/** Shows the native save dialog; the chosen path, or null when cancelled. */
export function saveDialog(options: DialogOptions = {}): Promise<string | null> {
  return call<string | null>((b) => b.service('dialog.save', options))
}

/** Closes the window, which ends the program. */
export function closeWindow(): Promise<void> {
  return call<void>((b) => b.service('window.close'))
}
