export function articleViolations(root: ParentNode & Node): string[];
