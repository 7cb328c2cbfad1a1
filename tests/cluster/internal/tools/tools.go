package tools

import "context"

func Main(ctx context.Context, sub string, args []string) error { return nil }
