// A scripted stand-in for the window shell's bridge object, installed in the page before any of
// its scripts run, so the page's own adapter (src/shell) is what talks to it. The test drives it
// through window.__fake: what each command answers, events to emit, and the calls it saw.

/** What a command answers: a value, a rejection with a text, or nothing until the test releases it. */
export type Answer = { ok: unknown } | { err: string } | { hold: true }

export interface FakeShellOptions {
  /** Answers by command name; a command not listed answers null (list_serial_ports: no ports). */
  answers?: Record<string, Answer>
  /** Answers by service name; app.version defaults to "0.1.9". */
  services?: Record<string, Answer>
  /** Event names whose subscription fails. */
  failListen?: string[]
}

/** The init script's body: runs in the page, so it may use nothing from this module's scope. */
function installFake(options: FakeShellOptions) {
  const listeners = new Map<string, ((payload: unknown) => void)[]>()
  const fake = {
    calls: [] as { cmd: string; args: unknown }[],
    serviceCalls: [] as { name: string; args: unknown }[],
    answers: { list_serial_ports: { ok: [] }, ...(options.answers ?? {}) } as Record<string, Answer>,
    services: { 'app.version': { ok: '0.1.9' }, ...(options.services ?? {}) } as Record<string, Answer>,
    emit(event: string, payload: unknown) {
      // The real shell hands over a fresh parse of JSON text, with the byte lists of received
      // and sent data as Uint8Arrays.
      const binary = event === 'debug:rx' || event === 'debug:tx'
      const revive = (key: string, value: unknown) =>
        binary && key === 'bytes' && Array.isArray(value) ? Uint8Array.from(value as number[]) : value
      for (const handler of (listeners.get(event) ?? []).slice()) {
        handler(JSON.parse(JSON.stringify(payload), revive))
      }
    },
    /** Hands `payload` to the listeners as it is, for scripts that build it inside the page. */
    emitRaw(event: string, payload: unknown) {
      for (const handler of (listeners.get(event) ?? []).slice()) handler(payload)
    },
    listenerCount: (event: string) => listeners.get(event)?.length ?? 0,
    held: [] as { cmd: string; release: (answer: Answer) => void }[],
    /** Answers the oldest held call of `cmd`. */
    release(cmd: string, answer: Answer) {
      const at = fake.held.findIndex((h) => h.cmd === cmd)
      if (at >= 0) fake.held.splice(at, 1)[0].release(answer)
    },
  }
  // Answers come as microtasks, so a test that pauses the page clock still gets them.
  const settle = (answer: Answer | undefined): Promise<unknown> =>
    answer && 'err' in answer
      ? Promise.reject(answer.err)
      : Promise.resolve(answer && 'ok' in answer ? answer.ok : null)
  const bridge = Object.freeze({
    invoke(cmd: string, args: unknown) {
      fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) })
      const answer = fake.answers[cmd]
      if (answer && 'hold' in answer) {
        return new Promise<Answer>((release) => fake.held.push({ cmd, release })).then(settle)
      }
      return settle(answer)
    },
    service(name: string, args: unknown) {
      fake.serviceCalls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) })
      return settle(fake.services[name] ?? { err: `unknown shell service ${name}` })
    },
    listen(event: string, handler: (payload: unknown) => void) {
      if ((options.failListen ?? []).includes(event)) throw `invalid event name: ${event}`
      const list = listeners.get(event) ?? []
      listeners.set(event, [...list, handler])
      return () =>
        listeners.set(
          event,
          (listeners.get(event) ?? []).filter((h) => h !== handler),
        )
    },
  })
  Object.defineProperty(window, '__NUVEX__', { value: bridge })
  Object.defineProperty(window, '__fake', { value: fake })
}

/** The script text that installs the fake with `options`. */
export function fakeShellScript(options: FakeShellOptions = {}): string {
  return `(${installFake.toString()})(${JSON.stringify(options)})`
}
