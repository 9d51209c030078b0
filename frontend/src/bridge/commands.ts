// The front end's operations over the shell's commands.
import { inDesktopShell, invoke } from './convention';

export interface QueryResult {
  columns: string[];
  rows: unknown[][];
}

export type Params = (string | null)[];

export const query = (sql: string, params?: Params) =>
  invoke<QueryResult>('query', params && params.length ? { sql, params } : { sql });
/** A query of the SQL explorer: it runs on a connection of its own and cancelQuery(runId) stops it. */
export const explorerQuery = (runId: string, sql: string, params?: Params) =>
  invoke<QueryResult>('query', params && params.length ? { sql, params, runId } : { sql, runId });
export const cancelQuery = (runId: string) => invoke<boolean>('cancel_query', { runId });
export const validateQuery = (sql: string) => invoke<string>('validate_query', { sql });
export const getStatus = () => invoke<Record<string, unknown>>('get_status');
export async function isChannelAvailable(): Promise<boolean> {
  try {
    await getStatus();
    return true;
  } catch {
    return false;
  }
}

export const fetchSessions = () => invoke<unknown[]>('list_sessions', {});
export const fetchSession = (id: string) => invoke<Record<string, unknown>>('get_session', { id });
export const createSession = (title?: string | null) =>
  invoke<Record<string, unknown>>('create_session', { title: title ?? null });
export const deleteSession = (id: string) => invoke<unknown>('delete_session', { id });

export interface AskArgs {
  sessionId: string;
  question: string;
  activeView?: unknown;
  displayContent?: string | null;
  componentId?: string | null;
  componentTitle?: string | null;
  engine?: string | null;
}
export const sendQuestion = (a: AskArgs) =>
  invoke<unknown>('ask_question', {
    sessionId: a.sessionId,
    question: a.question,
    activeView: a.activeView ?? null,
    displayContent: a.displayContent ?? null,
    componentId: a.componentId ?? null,
    componentTitle: a.componentTitle ?? null,
    engine: a.engine ?? null,
  });
export const cancelQuestion = (sessionId: string) => invoke<unknown>('cancel_question', { sessionId });

export const fetchViewList = () => invoke<{ id: string; title: string }[]>('list_views', {});
export const fetchViewConfig = (id: string) => invoke<unknown>('get_view', { id });
export const saveViewConfig = (id: string, config: unknown) => invoke<string>('save_view', { id, config });
export const deleteViewConfig = (id: string) => invoke<unknown>('delete_view', { id });
export const resetViewConfig = (id: string) => invoke<unknown>('reset_view', { id });
export const fetchNavConfig = () => invoke<unknown>('get_nav', {});
export const saveNavConfigRemote = (config: unknown) => invoke<unknown>('save_nav', { config });
export const pushFilters = (filters: unknown) => invoke<unknown>('set_filters', { filters });
export const syncData = () => invoke<unknown>('sync_data');
function desktopOnly<T>(operation: string, command: string): Promise<T> {
  if (!inDesktopShell()) return Promise.reject(new Error(`${operation} is only available in the desktop app.`));
  return invoke<T>(command);
}
export const requestDatabaseReset = () => desktopOnly<unknown>('Database reset', 'request_database_reset');
export const getDataDir = () => desktopOnly<string>('The data directory', 'get_data_dir');
export const openDataFolder = () => desktopOnly<unknown>('Opening the data folder', 'open_data_folder');
export const availableEngines = () => invoke<string[]>('available_engines');

export const bootstrapProgress = () => invoke<{ done?: boolean; phase?: string; message?: string }>('bootstrap_progress');
/** While the database cannot be opened: try again now; resolves once that try is over. */
export const retryDatabaseOpen = () => invoke<null>('retry_database_open');
export const setWindowTheme = (dark: boolean) => invoke<unknown>('set_window_theme', { dark });

export const updaterCheck = () => invoke<{ version?: string; notes?: string } | null>('plugin:updater|check');
export const updaterDownloadAndInstall = () => invoke<unknown>('plugin:updater|download_and_install');
export const processRestart = () => invoke<unknown>('plugin:process|restart');
export const setZoom = (value: number) => invoke<unknown>('plugin:webview|set_zoom', { value });
