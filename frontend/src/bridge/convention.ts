// The one place that knows how the page talks to the desktop shell. The shell injects
// `window.__QM__` into its own top frame only:
//   invoke(command: string, args?: object): Promise<unknown>
//     resolves with the command's JSON reply, rejects with its error text (a string, or an
//     Error whose message is that text);
//   listen(event: string, handler: (message: {event: string, payload: unknown}) => void): () => void
//     the handler gets the event's name and its JSON payload as a call argument; the return
//     value (or what a returned promise resolves to) removes the subscription.
// Plugin commands go through invoke as "plugin:<plugin>|<command>": updater "check" answers
// {version, notes} or null; "download_and_install", process "restart" and webview "set_zoom"
// ({value: number}) answer null.
// Command names and argument keys are the shell's own, sent as given (camelCase where the
// command's arguments are camelCase, e.g. `sessionId`, `csrfToken`).

export type Unlisten = () => void;

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __QM__?: ShellBridge;
  }
}

export const DESKTOP_REQUIRED = 'The desktop runtime is required for this operation.';

export function inDesktopShell(): boolean {
  return typeof window !== 'undefined' && typeof window.__QM__?.invoke === 'function';
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const qm = typeof window !== 'undefined' ? window.__QM__ : undefined;
  if (!qm) throw new Error(DESKTOP_REQUIRED);
  try {
    return (await (args === undefined ? qm.invoke(command) : qm.invoke(command, args))) as T;
  } catch (e) {
    throw new Error(errorText(e));
  }
}

export async function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  const qm = typeof window !== 'undefined' ? window.__QM__ : undefined;
  if (!qm) throw new Error(DESKTOP_REQUIRED);
  const off = await qm.listen(event, (message) => handler(message && typeof message === 'object' ? message.payload : undefined));
  return typeof off === 'function' ? off : () => {};
}
