// Lazily loaded DuckDB-dialect parser (WebAssembly). Routing works without it; it only narrows
// queries to the hierarchy filters.
type ParserModule = typeof import('@guanmingchiu/sqlparser-ts');

let loaded: ParserModule | null = null;
let loading: Promise<ParserModule> | null = null;

export function loadSqlParser(): Promise<ParserModule> {
  if (loaded) return Promise.resolve(loaded);
  loading ??= import('@guanmingchiu/sqlparser-ts').then(async (m) => {
    await m.init();
    loaded = m;
    return m;
  });
  loading.catch(() => {
    loading = null;
  });
  return loading;
}

export const sqlParserIfLoaded = (): ParserModule | null => loaded;
