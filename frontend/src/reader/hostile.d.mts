export const HOSTILE_CASES: [string, string][];
