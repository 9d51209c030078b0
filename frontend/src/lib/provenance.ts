export const PROVENANCE: Record<string, string> = {
  measured: 'Measured from your local data',
  estimated: 'Estimated — our pricing math over measured usage',
  derived: 'Derived — our model or heuristic, not a raw fact',
};

export function provenanceOf(c: Record<string, any>): string | null {
  if (typeof c.provenance === 'string' && Object.hasOwn(PROVENANCE, c.provenance)) return c.provenance;
  return c.interpretive === true ? 'derived' : null;
}
