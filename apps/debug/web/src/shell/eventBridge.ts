// The page's one subscription to the backend's events, fanned out to handlers by event name.
import { invoke, listen, type UnlistenFn } from './bridge'
import type { EventMap, EventName, SerialPortEntry } from './commands'

export type { SerialPortEntry } from './commands'

/** Receives one event's payload. */
export type BridgeHandler<E extends EventName = EventName> = (payload: EventMap[E]) => void

/** Registers a handler for one event name; answers a function that removes it. */
export type OnEvent = <E extends EventName>(event: E, handler: BridgeHandler<E>) => () => void

export interface EventBridge {
  /** Subscribes once to every event name; concurrent and later calls share that start. */
  initBridge(): Promise<void>
  on: OnEvent
  /** Ends every subscription and forgets the start. */
  disposeBridge(): void
}

export function createEventBridge(names: readonly EventName[]): EventBridge {
  // Each list holds the handlers of its own event name only.
  const handlers = new Map<EventName, ((payload: unknown) => void)[]>()
  let unlisteners: UnlistenFn[] = []
  let started: Promise<void> | null = null

  function deliver(event: EventName, payload: unknown) {
    for (const handler of (handlers.get(event) ?? []).slice()) {
      try {
        handler(payload)
      } catch (error) {
        console.error(`Bridge handler for ${event} failed`, error)
      }
    }
  }

  async function subscribeAll() {
    const made: UnlistenFn[] = []
    try {
      for (const name of names) made.push(await listen(name, (payload) => deliver(name, payload)))
    } catch (error) {
      // Undo the part that worked, so the next start does not deliver twice.
      for (const unlisten of made) unlisten()
      throw error
    }
    unlisteners = made
  }

  function initBridge() {
    if (!started) {
      started = subscribeAll().catch((error: unknown) => {
        started = null
        throw error
      })
    }
    return started
  }

  const on: OnEvent = (event, handler) => {
    const held = handler as (payload: unknown) => void
    let list = handlers.get(event)
    if (!list) handlers.set(event, (list = []))
    list.push(held)
    return () => {
      const current = handlers.get(event)
      const at = current ? current.indexOf(held) : -1
      if (current && at >= 0) current.splice(at, 1)
    }
  }

  function disposeBridge() {
    for (const unlisten of unlisteners) unlisten()
    unlisteners = []
    started = null
  }

  return { initBridge, on, disposeBridge }
}

/** The five channel events the page follows. */
export const DEBUG_EVENTS = ['debug:rx', 'debug:tx', 'debug:state', 'debug:peer', 'debug:progress'] as const

/** The page's bridge. */
export const { initBridge, on, disposeBridge } = createEventBridge(DEBUG_EVENTS)

/** The serial ports the backend detects. */
export function listSerialPorts(): Promise<SerialPortEntry[]> {
  return invoke('list_serial_ports')
}
