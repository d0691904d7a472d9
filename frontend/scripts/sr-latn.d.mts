export type Tree = { [key: string]: string | Tree };
export const LANGUAGE_NAME: string;
export function toLatin(text: string): string;
export function latinTable(tree: Tree, prefix?: string): Tree;
export function latinTableText(cyrillicText: string): string;
